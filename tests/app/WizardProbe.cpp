// The wizard's program block, with every message box printed on one line of the standard output
// and answered at once (OK, or No for a question). With TARVEL_TEST_DOWNLOAD_URL set, the wizard
// downloads from that address instead of its built-in one.
#include <cstdio>
#include <cstdlib>

#include "Program.h"
#include "Unit1.h"

int main(int argc, char** argv) {
    if (const char* url = std::getenv("TARVEL_TEST_DOWNLOAD_URL"); url != nullptr)
        OverrideDownloadUrl(url);
    return ProgramMain(
        argc, argv,
        [](HWND owner, const std::string& text, const std::string& caption, UINT flags) {
            std::printf("MessageBox owner=%s flags=0x%x caption=[%s] text=[%s]\n",
                        owner != nullptr ? "window" : "application", flags, caption.c_str(),
                        text.c_str());
            std::fflush(stdout);
            return (flags & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
        });
}
