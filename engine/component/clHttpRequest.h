// The request builder that an owner may hand to a download control: extra header lines sent with
// every request, and a request text that can serve as the query of the address. The controls
// that refer to a builder are told when it goes away, so that none keeps a dangling reference.
#pragma once

#include <string>
#include <vector>

class TclCustomInternetControl;

class TclHttpRequest {
  public:
    TclHttpRequest() = default;
    // Tells every control that refers to this builder, so that it drops the reference.
    ~TclHttpRequest();
    TclHttpRequest(const TclHttpRequest&) = delete;
    TclHttpRequest& operator=(const TclHttpRequest&) = delete;

    // "Name: value" lines, sent as they are with every request.
    const std::vector<std::string>& HeaderSource() const { return FHeaderSource; }
    void SetHeaderSource(const std::vector<std::string>& Value) { FHeaderSource = Value; }
    // Appends the header line "AName: AValue".
    void AddHeader(const std::string& AName, const std::string& AValue);

    // The lines of the request text.
    const std::vector<std::string>& RequestSource() const { return FRequestSource; }
    void SetRequestSource(const std::vector<std::string>& Value) { FRequestSource = Value; }
    // The request text: every line followed by a carriage return and a line feed.
    std::string RequestText() const;

    // A control that refers to the builder registers here to learn of its destruction.
    void FreeNotification(TclCustomInternetControl* AControl);
    void RemoveFreeNotification(TclCustomInternetControl* AControl);

  private:
    std::vector<std::string> FHeaderSource;
    std::vector<std::string> FRequestSource;
    std::vector<TclCustomInternetControl*> FWatchers;
};
