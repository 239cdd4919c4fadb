// The reading of a parameter from a header value, and the file name taken from a
// Content-Disposition header. Properties: the name is always a plain file name that stays in its
// folder; a parameter value is a part of the header text; a quoted name written into a header
// reads back unchanged.
#include <string>

#include "engine/component/clMultiDownLoader.h"
#include "fuzz/FuzzCheck.h"

namespace {

void CheckSafeName(const std::string& Header) {
    const std::string Name = TclDownLoadItem::SafeDispositionFileName(Header);
    if (Name.empty()) return;
    FUZZ_CHECK(Name != "." && Name != "..");
    FUZZ_CHECK(Name.find_first_of("/\\") == std::string::npos);
    for (char C : Name) {
        const auto Code = static_cast<unsigned char>(C);
        FUZZ_CHECK(Code >= 32 && Code != 127);
    }
    FUZZ_CHECK(Header.find(Name) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const uint8_t Mode = Input.Byte();
    switch (Mode % 3) {
        case 0: {
            // Any header text.
            const std::string Header = Input.Rest();
            CheckSafeName(Header);
            const std::string Value = TclDownLoadItem::ExtractHeaderParameter(Header, "filename=");
            FUZZ_CHECK(Value.size() <= 1000);
            FUZZ_CHECK(Header.find(Value) != std::string::npos);
            break;
        }
        case 1: {
            // Any key, given in lower case as the callers do.
            std::string Key = Input.Piece('\x01');
            for (char& C : Key)
                if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
            const std::string Header = Input.Rest();
            const std::string Value = TclDownLoadItem::ExtractHeaderParameter(Header, Key);
            FUZZ_CHECK(Header.find(Value) != std::string::npos);
            break;
        }
        default: {
            // A name that a server quotes: it must come back as it was sent.
            const std::string Name = Input.Piece('\x01');
            if (Name.find('"') != std::string::npos || Name.size() > 998) break;
            const std::string Header = "attachment; filename=\"" + Name + "\"; " + Input.Rest();
            FUZZ_CHECK(TclDownLoadItem::ExtractHeaderParameter(Header, "filename=") == Name);
            CheckSafeName(Header);
            break;
        }
    }
    return 0;
}
