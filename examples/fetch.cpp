// tarvel-fetch: the smallest program on the installed Tarvel download engine. It downloads URL
// into FILE with the download component and says how it went.
//
//   tarvel-fetch URL FILE
//
// Start(false) runs the download synchronously: it returns once the run has ended, and while it
// waits it handles the component's events on this thread, the one that created the component
// (a program with a window would call Start(true) and keep running its own message loop).
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "tarvel/clDownLoader.h"
#include "tarvel/clEngine.h"

namespace {

// Returns 0 when FILE is complete.
int Fetch(const std::string& AURL, const std::string& AFile) {
    TclDownLoader downLoader;
    downLoader.SetURL(AURL);
    downLoader.SetLocalFile(std::filesystem::absolute(AFile).string());
    downLoader.SetThreadCount(4);
    // Errors of single requests may still be made good by a retry or another segment; the
    // status at the end says whether the file is complete.
    downLoader.SetOnError([](TPersistent*, const std::string& AError, int32_t ACode) {
        std::fprintf(stderr, "tarvel-fetch: %s (%d)\n", AError.c_str(), static_cast<int>(ACode));
    });
    downLoader.Start(false);

    const TclResourceStateList& state = downLoader.ResourceState();
    if (state.LastStatus() != psSuccess) {
        std::fprintf(stderr, "tarvel-fetch: %s was not downloaded (status %d)\n", AURL.c_str(),
                     static_cast<int>(state.LastStatus()));
        return 1;
    }
    std::printf("downloaded %lld bytes from %s into %s\n",
                static_cast<long long>(std::filesystem::file_size(AFile)), AURL.c_str(),
                AFile.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: tarvel-fetch URL FILE\n");
        return 2;
    }
    int status = 1;
    try {
        status = Fetch(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvel-fetch: %s\n", e.what());
    }
    // Once no component is left, the internet library may go.
    clUnloadInternetLibrary();
    return status;
}
