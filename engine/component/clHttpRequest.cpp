/*
 * Implements the request builder. Header and request lines are plain string lists that are only
 * joined when asked for. A list of watching controls, with no duplicates, is told on destruction
 * so that each one can drop its reference.
 */
#include "engine/component/clHttpRequest.h"

#include <algorithm>

#include "engine/component/clMultiDC.h"

TclHttpRequest::~TclHttpRequest() {
    // A watcher may unregister itself while it is told, so work on a copy.
    const std::vector<TclCustomInternetControl*> watchers = FWatchers;
    FWatchers.clear();
    for (TclCustomInternetControl* control : watchers) control->Notification(this);
}

void TclHttpRequest::AddHeader(const std::string& AName, const std::string& AValue) {
    FHeaderSource.push_back(AName + ": " + AValue);
}

std::string TclHttpRequest::RequestText() const {
    std::string text;
    for (const std::string& line : FRequestSource) text += line + "\r\n";
    return text;
}

void TclHttpRequest::FreeNotification(TclCustomInternetControl* AControl) {
    if (std::find(FWatchers.begin(), FWatchers.end(), AControl) == FWatchers.end())
        FWatchers.push_back(AControl);
}

void TclHttpRequest::RemoveFreeNotification(TclCustomInternetControl* AControl) {
    // Erases every occurrence of the control. A control that never registered leaves the list
    // unchanged.
    FWatchers.erase(std::remove(FWatchers.begin(), FWatchers.end(), AControl), FWatchers.end());
}
