/*
 * Shows the platform layer's message boxes as modal Qt dialogs. A window handle is the widget's
 * address, cast in either direction, and texts have their carriage returns turned into line feeds.
 */
#include "QtMessageBox.h"

#include <QMessageBox>

HWND WindowHandle(QWidget* widget) {
    return reinterpret_cast<HWND>(widget);
}

QWidget* WidgetFromHandle(HWND handle) {
    return reinterpret_cast<QWidget*>(handle);
}

QString DisplayText(const std::string& text) {
    QString result = QString::fromStdString(text);
    // Pairs are replaced first, so that each CR LF becomes one line break rather than two.
    result.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return result;
}

int ShowQtMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
    const bool yesNo = (flags & MB_TYPEMASK) == MB_YESNO;
    const QMessageBox::Icon icon = (flags & MB_ICONMASK) == MB_ICONINFORMATION
                                       ? QMessageBox::Information
                                       : QMessageBox::NoIcon;
    QMessageBox box(icon, QString::fromStdString(caption), DisplayText(text),
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                    WidgetFromHandle(owner));
    box.setWindowModality(Qt::ApplicationModal);
    switch (box.exec()) {
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        default:
            // Any other result counts as No for a yes/no box and as OK otherwise.
            return yesNo ? IDNO : IDOK;
    }
}
