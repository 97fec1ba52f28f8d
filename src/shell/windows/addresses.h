#pragma once

// The addresses the shell deals in: the page's own made-up https origin, whose requests
// never reach the network because the shell answers them from the embedded files, and the
// addresses it lets the browser open. Pure text work, kept apart so it can be tested
// without a web view.

#include <optional>
#include <string>
#include <string_view>

namespace shell::win {

// The page's origin with its closing "/". The .invalid name can never resolve, so a
// request that slips past the shell fails instead of reaching someone's server.
inline constexpr std::string_view pageOrigin = "https://app.ashfen-rook.invalid/";
// The filter under which the web view hands the shell every request to that origin.
inline constexpr std::wstring_view pageFilter = L"https://app.ashfen-rook.invalid/*";

// True when url is a document of the page's origin (exactly; a longer host that merely
// starts with the same letters is someone else).
bool IsPageURL(std::string_view url);

// The asset path (relative to the page root, for FindAsset) that url asks for: without
// the origin, query and fragment, percent escapes decoded. Nullopt for other origins and
// for paths that can't name an embedded file (bad escapes, NUL, backslashes).
std::optional<std::string> AssetPathForURL(std::string_view url);

// The response headers for an embedded file, as the web view takes them: one text with
// "Name: value" lines separated by CR LF.
std::string ResponseHeaders(std::string_view mime);

// Whether url may go to the default browser: http and https only, since the system would
// start whatever program any other scheme (file:, a custom handler) is registered to.
bool IsWebAddress(std::string_view url);

}  // namespace shell::win
