#!/usr/bin/env bash
# The build's signing step (cmake/sign_windows.cmake, run by the Windows build when
# VELMO_SIGN_CERT and VELMO_SIGN_KEY are given) on copies of this build's velmo-vpn.exe and
# velmo-vpn-setup.exe, with a throw-away certificate authority and code-signing certificate made
# here: both come out signed, "osslsigncode verify" accepts them against that authority, a
# signed program's bytes outside the signature are unchanged, and a wrong key leaves the file
# as it was.
#   tests/windows/signing.sh <Windows build folder>
set -uo pipefail
win=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
script="$here/../../cmake/sign_windows.cmake"
failures=0
pass() { echo "  ok    $1"; }
fail() { echo "  FAIL  $1"; failures=$((failures + 1)); }
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-signing-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A certificate authority and a code-signing certificate it issued, for this run only.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VELMO test authority" \
    -keyout "$work/ca.key" -out "$work/ca.pem" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=VELMO test signer" -keyout "$work/signer.key" \
    -out "$work/signer.csr" >/dev/null 2>&1
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n' >"$work/ext"
openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext" -out "$work/signer.pem" >/dev/null 2>&1
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=someone else" \
    -keyout "$work/other.key" -out "$work/other.pem" >/dev/null 2>&1
[ -s "$work/signer.pem" ] || { echo "signing: openssl made no certificate" >&2; exit 2; }

for name in velmo-vpn.exe velmo-vpn-setup.exe; do
    [ -f "$win/$name" ] || { fail "$name is built"; continue; }
    cp "$win/$name" "$work/$name"
    if cmake -DFILE="$work/$name" -DCERT="$work/signer.pem" -DKEY="$work/signer.key" -P "$script" >"$work/sign.log" 2>&1; then
        pass "$name is signed by the build's signing step"
    else
        fail "$name is signed by the build's signing step: $(cat "$work/sign.log")"
        continue
    fi
    if osslsigncode verify -CAfile "$work/ca.pem" -in "$work/$name" >"$work/verify.log" 2>&1 \
        && grep -q "Signature verification: ok" "$work/verify.log"; then
        pass "osslsigncode verify accepts $name against the test authority"
    else
        fail "osslsigncode verify accepts $name: $(tail -n 5 "$work/verify.log")"
    fi
    grep -q "VELMO VPN" "$work/verify.log" && pass "the signature names the program \"VELMO VPN\"" \
        || fail "the signature names the program \"VELMO VPN\""
    # Taking the signature off gives back the program as built, but for the header's checksum
    # and the padding that aligns the signature (the installer's data ends anywhere).
    osslsigncode remove-signature -in "$work/$name" -out "$work/$name.bare" >/dev/null 2>&1
    same_but_checksum() {
        python3 - "$1" "$2" <<'PY'
import struct, sys
a, b = (open(p, 'rb').read() for p in sys.argv[1:3])
checksum = struct.unpack_from('<I', a, 0x3c)[0] + 24 + 64
a = a[:checksum] + b'\0' * 4 + a[checksum + 4:]
b = b[:checksum] + b'\0' * 4 + b[checksum + 4:]
sys.exit(0 if len(b) - len(a) < 8 and b.startswith(a) and not b[len(a):].strip(b'\0') else 1)
PY
    }
    same_but_checksum "$win/$name" "$work/$name.bare" && pass "$name without its signature is the program as built" \
        || fail "$name without its signature is the program as built"
    # A key that is not the certificate's: the step fails and the file stays unsigned.
    cp "$win/$name" "$work/$name.wrong"
    if cmake -DFILE="$work/$name.wrong" -DCERT="$work/signer.pem" -DKEY="$work/other.key" -P "$script" >/dev/null 2>&1; then
        fail "a key that does not match the certificate fails the step"
    else
        pass "a key that does not match the certificate fails the step"
    fi
    cmp -s "$win/$name" "$work/$name.wrong" && pass "and leaves $name as it was" || fail "and leaves $name as it was"
done
echo "signing: $failures failure(s)"
[ "$failures" = 0 ]
