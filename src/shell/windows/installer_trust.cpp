/*
 * Decides whether a file's embedded Authenticode signature satisfies the Windows trust policy and
 * names a given signer. VerifySignedBy runs verifyTrust first; once that passes, signerName opens
 * the file again, finds the signer's certificate inside the signature and reads its common name.
 * The name travels with its closing NUL to SignerNameIs, which makes the exact comparison. The
 * first failure ends the check with its error.
 */
#include "shell/windows/installer_trust.h"

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
// clang-format on

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "base/text.h"
#include "shell/windows/wide.h"

namespace shell::win {

namespace {

// unique_ptr skips its deleter on null, so the aliases built on these closers may hold a handle
// that was never filled in.
struct StoreCloser {
  void operator()(void* s) const { CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
struct MsgCloser {
  void operator()(void* m) const { CryptMsgClose(static_cast<HCRYPTMSG>(m)); }
};
struct CertFreer {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Msg = std::unique_ptr<void, MsgCloser>;
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFreer>;

std::string trustFailure(LONG code) {
  switch (static_cast<HRESULT>(code)) {
    case TRUST_E_NOSIGNATURE: return "файл не подписан";
    case TRUST_E_BAD_DIGEST: return "содержимое не совпадает с подписью";
    case CERT_E_REVOKED: return "сертификат отозван";
    case CERT_E_EXPIRED: return "срок действия сертификата истёк";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING: return "цепочка сертификатов не заверена доверенным центром";
    // Revocation that could not be checked counts as a refusal, not as a pass: verifyTrust turns
    // every status but ERROR_SUCCESS into an error.
    case CRYPT_E_REVOCATION_OFFLINE:
    case CERT_E_REVOCATION_FAILURE: return "не удалось проверить отзыв сертификатов";
    case TRUST_E_EXPLICIT_DISTRUST: return "сертификат помечен как недоверенный";
    default: return fmt::format("подпись отклонена (код 0x{:08X})", static_cast<uint32_t>(code));
  }
}

base::Error verifyTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  // A borrowed pointer: path has to stay alive through both WinVerifyTrust calls.
  file.pcwszFilePath = path.c_str();

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;

  // INVALID_HANDLE_VALUE as the window: never ask the user anything.
  HWND noUi = static_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG status = WinVerifyTrust(noUi, &action, &data);
  // The verify step keeps state until it is closed, whatever the answer.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  // Takes the same data, which carries the state handle from the verify call. Its own result is
  // dropped, so closing can't replace the answer kept in status.
  WinVerifyTrust(noUi, &action, &data);
  if (status != ERROR_SUCCESS) return base::Errorf("{}", trustFailure(status));
  return {};
}

base::Result<std::wstring> signerName(const std::wstring& path) {
  HCERTSTORE rawStore = nullptr;
  HCRYPTMSG rawMsg = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, nullptr, nullptr, nullptr, &rawStore, &rawMsg, nullptr)) {
    return base::Errorf("не удалось прочитать подпись (код {})", GetLastError());
  }
  Store store(rawStore);
  Msg msg(rawMsg);

  DWORD size = 0;
  // With no buffer the call only reports the size needed, in bytes.
  if (!CryptMsgGetParam(rawMsg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0) {
    return base::Errorf("в подписи нет сведений о подписавшем");
  }
  // The signer information holds pointers into itself; the buffer must stay put and be
  // aligned for the structure.
  std::vector<uint64_t> buf((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  // size is in bytes while buf counts 8-byte words, rounded up: 20 bytes give (20 + 7) / 8 = 3
  // words, room for 24.
  if (!CryptMsgGetParam(rawMsg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
    return base::Errorf("в подписи нет сведений о подписавшем");
  }
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());

  CERT_INFO wanted{};
  // Issuer and serial number together identify one certificate, and CERT_FIND_SUBJECT_CERT looks
  // at nothing else in wanted. Both blobs still point into buf, so it must outlive the lookup.
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  Cert cert(CertFindCertificateInStore(rawStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                       CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
  if (!cert) return base::Errorf("сертификат подписавшего не найден");

  // The common name alone: the display form would fall back to other parts of the
  // subject, and another company's certificate could then pass with a matching part.
  char* cn = const_cast<char*>(szOID_COMMON_NAME);
  // The count includes the closing NUL: a five-letter name gives 6, and a certificate without a
  // common name gives 1. The NUL stays in name because SignerNameIs requires it.
  DWORD n = CertGetNameStringW(cert.get(), CERT_NAME_ATTR_TYPE, 0, cn, nullptr, 0);
  std::wstring name(n, L'\0');
  n = CertGetNameStringW(cert.get(), CERT_NAME_ATTR_TYPE, 0, cn, name.data(), n);
  name.resize(n);
  return name;
}

}  // namespace

bool SignerNameIs(std::span<const wchar_t> returned, std::wstring_view want) {
  if (returned.empty() || returned.back() != L'\0') return false;
  // Only the last NUL is cut off. For want "AB", the buffer "AB\0" matches, while "AB\0C\0" leaves
  // four characters and fails.
  std::wstring_view got(returned.data(), returned.size() - 1);
  return got == want;
}

base::Error VerifySignedBy(const std::wstring& path, std::wstring_view signer) {
  if (base::Error err = verifyTrust(path); !err.ok()) return err;
  auto name = signerName(path);
  if (!name.ok()) return name.error();
  if (!SignerNameIs(*name, signer)) {
    // Drops the closing NUL so that it doesn't show up in the quoted name.
    std::wstring_view shown(name->data(), name->empty() ? 0 : name->size() - 1);
    return base::Errorf("подписан не {}, а {}", Narrow(signer), base::Quote(Narrow(shown)));
  }
  return {};
}

}  // namespace shell::win
