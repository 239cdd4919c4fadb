// The downloaded setup is run only when it is what its maker signed: the signature served beside
// it must come from a key built into the wizard, and the copy that is run must have the signed
// size and SHA-256. The copy is checked through an open descriptor and started from that same
// descriptor, so that nothing put under its name after the check is ever run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/clPayloadSignature.h"

// The keys the build trusts (TARVEL_TRUSTED_KEYS), unless a test has put others in their place.
// Empty in a build made with TARVEL_ALLOW_UNSIGNED_SETUP and no key: the setup then runs unchecked.
std::vector<TclPublicKey> TrustedSetupKeys();
// Nullopt: the built-in keys again.
void OverrideTrustedSetupKeys(std::optional<std::vector<TclPublicKey>> Keys);

// Copies ADownloaded to ASetup and checks the copy against ASignatureText, a signature by one of
// AKeys. AWhile runs now and then while the copy is read, so the window keeps painting. Returns
// an open read-only descriptor of ASetup, to run it from; -1 when the signature or the copy does
// not hold, and then nothing is left under ASetup's name.
int PlaceVerifiedSetup(const std::string& ADownloaded, const std::string& ASetup,
                       const std::string& ASignatureText, const std::vector<TclPublicKey>& AKeys,
                       const std::function<void()>& AWhile);

// A test's look at the moment between the check and the start.
void SetAfterSetupCheckHook(std::function<void()> Hook);
