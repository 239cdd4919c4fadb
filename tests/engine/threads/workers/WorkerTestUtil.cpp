/*
 * Gives the worker tests their shared helpers. A Recorder made on the owner's thread hooks every
 * event of a worker and appends it to public lists that tests compare afterwards. Each hook also
 * checks that it runs on that same thread. CountingConnection tallies the actions fired on a
 * connection by their type. Configure and RunWorker apply the usual settings and run a worker to
 * its end. `certificates` is null until the program's main sets it, so Certificates() must not be
 * called before then.
 */
#include "WorkerTestUtil.h"

#include <chrono>
#include <cstdlib>

#include "platform/Messages.h"
#include "tests/support/TestServers.h"

namespace workertest {

// The id is taken here, so the recorder must be constructed on the thread that will receive the
// events.
Recorder::Recorder() : FOwnerThread(GetCurrentThreadId()) {}

void Recorder::Attach(TclCustomThreader* AWorker) {
    auto onOwner = [this] {
        // Only clears the flag and never sets it back, so a single event on another thread is
        // enough to fail the check.
        if (GetCurrentThreadId() != FOwnerThread) allOnOwnerThread = false;
    };
    AWorker->SetOnStatusChanged([this, onOwner](TclCustomThreader*, TclProcessStatus Status) {
        onOwner();
        statuses.push_back(Status);
        log.push_back("status " + std::to_string(Status));
    });
    AWorker->SetOnError(
        [this, onOwner](TclCustomThreader*, const std::string& Error, int32_t ErrorCode) {
            onOwner();
            errors.emplace_back(Error, ErrorCode);
            log.push_back("error " + std::to_string(ErrorCode));
        });
    AWorker->SetOnGetResourceInfo([this, onOwner](TclCustomThreader*, TclResourceInfo* Info) {
        onOwner();
        ++infoCount;
        // -1 stands for an event that came with no resource info at all.
        infoSize = Info != nullptr ? Info->Size() : -1;
        log.push_back("info");
    });
    AWorker->SetOnDataItemProceed([this, onOwner](TclCustomThreader*, TclResourceInfo*,
                                                  int64_t BytesProceed, const char* CurrentData,
                                                  int32_t CurrentDataSize) {
        onOwner();
        positions.push_back(BytesProceed);
        sizes.push_back(CurrentDataSize);
        data.append(CurrentData, static_cast<size_t>(CurrentDataSize));
        // Reads the one byte just past the block and records whether it was zero.
        if (CurrentData[CurrentDataSize] != 0) zeroAfterEveryBlock = false;
        log.push_back("data " + std::to_string(BytesProceed));
    });
    AWorker->SetOnTerminate([this, onOwner](TThread*) {
        onOwner();
        log.push_back("terminate");
    });
}

CountingConnection::CountingConnection() {
    connection.SetOnBeforeFireAction([this](TclInternetConnection*, TclInternetAction* Action) {
        if (dynamic_cast<TclInternetOpenAction*>(Action)) ++opens;
        if (dynamic_cast<TclConnectAction*>(Action)) ++connects;
        if (dynamic_cast<TclHttpOpenRequestAction*>(Action)) ++requests;
        if (dynamic_cast<TclHttpSendRequestAction*>(Action)) ++sends;
        // Only reads are broken down by size, so a test can see the block sizes the worker asked
        // for.
        if (auto* read = dynamic_cast<TclInternetReadFileAction*>(Action))
            readSizes.push_back(read->dwNumberOfBytesToRead());
    });
}

void Configure(TclCustomThreader& AWorker, int32_t ATryCount) {
    AWorker.SetTryCount(ATryCount);
    AWorker.SetReconnectAfter(50);
    AWorker.SetTimeOut(20000);
}

void RunWorker(TclCustomThreader& AWorker) {
    AWorker.Perform();
    // Wait comes after Perform on the same thread, so events delivered during the wait still reach
    // the Recorder on the owner's thread.
    AWorker.Wait();
}

double NowMs() {
    using namespace std::chrono;
    // steady_clock never goes back, so the difference between two calls is a real elapsed time
    // even though the starting point is arbitrary.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

testsupport::TestCertificates* certificates = nullptr;

const testsupport::TestCertificates& Certificates() {
    // Dereferences without a check and relies on main having set the pointer first.
    return *certificates;
}

}  // namespace workertest
