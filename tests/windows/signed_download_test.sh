#!/usr/bin/env bash
# The payload signatures on Windows, under Wine: tarvel-sign.exe makes a key and signs a payload
# served by nginx; tarvel-download.exe fetches it with --public-key, checks it against the
# signature and keeps it; a payload that does not match its signature is rejected (exit 3) and not
# left under the output's name.
#   signed_download_test.sh WINE64 DOWNLOAD_PROGRAM SIGN_PROGRAM
# with TARVEL_TEST_NGINX_PORT and TARVEL_TEST_NGINX_ROOT set (test-windows.sh).
set -euo pipefail
wine64=$1
download=$2
sign=$3
port=${TARVEL_TEST_NGINX_PORT:?TARVEL_TEST_NGINX_PORT is not set: run the tests with scripts/test-windows.sh}
root=${TARVEL_TEST_NGINX_ROOT:?TARVEL_TEST_NGINX_ROOT is not set: run the tests with scripts/test-windows.sh}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; for f in "$work"/*.txt; do [ -e "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done; exit 1; }
win() { local path=$1; echo "Z:${path//\//\\}"; }

head -c 2500000 /dev/urandom >"$root/signed.bin"
head -c 2500000 /dev/urandom >"$root/forged.bin"

"$wine64" "$sign" keygen "$(win "$work/key.pem")" "$(win "$work/key.pub")" >"$work/keygen.txt" 2>&1 ||
  fail "keygen"
"$wine64" "$sign" sign "$(win "$work/key.pem")" "$(win "$root/signed.bin")" >"$work/sign.txt" 2>&1 ||
  fail "sign"
# The signature of one payload served beside another: the download of that one must be refused.
cp "$root/signed.bin.sig" "$root/forged.bin.sig"

code=0
"$wine64" "$download" --progress none --public-key "$(win "$work/key.pub")" \
  "http://127.0.0.1:$port/signed.bin" "$(win "$work/signed.bin")" >"$work/good.txt" 2>&1 || code=$?
[ "$code" -eq 0 ] || fail "the signed download ended with $code"
cmp -s "$root/signed.bin" "$work/signed.bin" || fail "the signed download is not the payload"

code=0
"$wine64" "$download" --progress lines --public-key "$(win "$work/key.pub")" \
  "http://127.0.0.1:$port/forged.bin" "$(win "$work/forged.bin")" >"$work/forged.txt" 2>&1 || code=$?
[ "$code" -eq 3 ] || fail "the forged download ended with $code, not 3"
[ ! -e "$work/forged.bin" ] || fail "the rejected file was left under the output's name"
grep -q "is rejected" "$work/forged.txt" || fail "no rejection message"

# The signing tool's own check agrees.
"$wine64" "$sign" verify "$(win "$work/key.pub")" "$(win "$root/signed.bin")" >"$work/verify.txt" 2>&1 ||
  fail "tarvel-sign verify under Wine"
echo "signed download kept, forged one rejected"
