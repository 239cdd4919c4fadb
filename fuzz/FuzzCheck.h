// What the fuzz targets share: a property check that stops the run with a message, so that
// libFuzzer keeps the input that broke the property, and a reader of a fuzzer's bytes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// Takes the fuzzer's bytes front to back: small numbers that steer the run, and texts.
class TFuzzInput {
  public:
    TFuzzInput(const uint8_t* Data, size_t Size)
        : FText(reinterpret_cast<const char*>(Data), Size) {}

    // One byte, or 0 when nothing is left.
    uint8_t Byte() {
        if (FText.empty()) return 0;
        auto Value = static_cast<uint8_t>(FText.front());
        FText.remove_prefix(1);
        return Value;
    }
    // The text up to the next Separator byte (which is consumed), or the rest.
    std::string Piece(char Separator) {
        size_t End = FText.find(Separator);
        std::string Result(FText.substr(0, End));
        FText.remove_prefix(End == std::string_view::npos ? FText.size() : End + 1);
        return Result;
    }
    std::string Rest() {
        std::string Result(FText);
        FText = {};
        return Result;
    }

  private:
    std::string_view FText;
};

// A folder of this process for the targets that must work on files; on a memory file system
// when there is one, since every run writes and syncs files.
// The folder is removed when the process ends normally.
inline const std::string& FuzzScratchFolder() {
    // Never destroyed, so that it outlives the exit handler that removes the folder.
    static const std::string* const Folder = [] {
        const char* Base = std::getenv("TARVEL_FUZZ_TMP");
        std::string Root = Base != nullptr ? Base : "/dev/shm";
        if (access(Root.c_str(), W_OK) != 0) Root = "/tmp";
        std::string Template = Root + "/tarvel-fuzz-XXXXXX";
        if (mkdtemp(Template.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] { std::filesystem::remove_all(FuzzScratchFolder()); });
        return new std::string(Template);
    }();
    return *Folder;
}
