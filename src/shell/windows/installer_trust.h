#pragma once

// Checks a downloaded installer before it may run: a valid Authenticode signature whose
// chain the system trusts (revocation checked along the whole chain), made by the expected
// company. A file that fails either check is never started.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace shell::win {

// The signer of the runtime's bootstrapper, as the common name of its certificate.
inline constexpr std::wstring_view runtimeSigner = L"Microsoft Corporation";

// Ok when the file at path carries a trusted signature by signer. The caller keeps the file
// open without write sharing for as long as it relies on the answer, so it can't be swapped
// between the check and the start. The error text says what failed, in Russian.
base::Error VerifySignedBy(const std::wstring& path, std::wstring_view signer);

// Whether the name CertGetNameStringW returned, as the buffer with the count it reported
// (which counts the closing NUL), is exactly want. A name with a NUL inside is someone
// else's certificate dressed up, so it compares unequal.
bool SignerNameIs(std::span<const wchar_t> returned, std::wstring_view want);

}  // namespace shell::win
