/*
 * Checks that MessageBox hands owner, text, caption and flags to the handler installed with
 * SetMessageBoxHandler and returns that handler's answer. With no handler it writes "caption:
 * text" to stderr and returns 0. The earlier handler is put back at the end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/MessageBox.h"

namespace {

TEST(MessageBox, TheInstalledHandlerShowsAndAnswers) {
    struct Shown {
        HWND owner;
        std::string text, caption;
        UINT flags;
    };
    std::vector<Shown> shown;
    const auto previous = SetMessageBoxHandler(
        [&](HWND owner, const std::string& text, const std::string& caption, UINT flags) {
            shown.push_back({owner, text, caption, flags});
            // Answers IDNO for a Yes/No box and IDOK for anything else, so each call's result
            // shows which flags arrived.
            return (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
        });
    HWND window = reinterpret_cast<HWND>(&shown);
    EXPECT_EQ(MessageBox(window, "text", "caption", MB_OK), IDOK);
    EXPECT_EQ(MessageBox(nullptr, "Exit?", "Setup", MB_YESNO | MB_ICONINFORMATION), IDNO);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].owner, window);
    EXPECT_EQ(shown[0].text, "text");
    EXPECT_EQ(shown[0].caption, "caption");
    // 0x44 is MB_YESNO (0x4) combined with MB_ICONINFORMATION (0x40), so the flags reach the
    // handler unchanged.
    EXPECT_EQ(shown[1].flags, 0x44u);

    // Without a handler nobody answers.
    SetMessageBoxHandler(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(nullptr, "unseen", "Note", MB_OK), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Note: unseen\n");
    SetMessageBoxHandler(previous);
}

}  // namespace
