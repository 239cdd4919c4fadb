// A text label that behaves like the form designer's labels: its caption is kept exactly as set
// (carriage returns included), and an auto-sized label fits its height to its text, and its width
// too unless it wraps words.
#pragma once

#include <QLabel>
#include <string>

#include "QtMessageBox.h"

class TLabel : public QLabel {
  public:
    TLabel(QWidget* parent, bool autoSize, bool wordWrap) : QLabel(parent), FAutoSize(autoSize) {
        setTextFormat(Qt::PlainText);
        setWordWrap(wordWrap);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }

    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& caption) {
        FCaption = caption;
        setText(DisplayText(caption));
        AdjustSize();
    }
    void SetWidth(int width) {
        resize(width, height());
        AdjustSize();
    }

  private:
    void AdjustSize() {
        if (!FAutoSize) return;
        if (wordWrap())
            resize(width(), heightForWidth(width()));
        else
            resize(sizeHint());
    }

    std::string FCaption;
    bool FAutoSize;
};
