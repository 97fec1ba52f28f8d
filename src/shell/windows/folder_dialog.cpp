#include "shell/windows/folder_dialog.h"

#include <shobjidl.h>

#include <filesystem>

#include "shell/windows/com_ptr.h"
#include "shell/windows/wide.h"

namespace shell::win {

namespace {

base::Error dialogError(HRESULT hr) {
  return base::Errorf("окно: выбор папки недоступен (код 0x{:08X})", static_cast<uint32_t>(hr));
}

// The folder to start in: startDir, or the nearest folder above it that exists.
std::filesystem::path existingFolder(const std::string& startDir) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(Widen(startDir));
  while (!dir.empty() && !std::filesystem::is_directory(dir, ec) && dir != dir.parent_path()) {
    dir = dir.parent_path();
  }
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

}  // namespace

base::Result<std::string> PickFolder(HWND owner, const std::string& title,
                                     const std::string& startDir) {
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()));
  if (FAILED(hr)) return dialogError(hr);

  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Real folders only: a library or a phone's storage has no path the launcher can use.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  if (!title.empty()) dialog->SetTitle(Widen(title).c_str());
  std::filesystem::path start = existingFolder(startDir);
  if (!start.empty()) {
    ComPtr<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(start.c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(folder.put())))) {
      // SetFolder, not SetDefaultFolder: the folder asked for wins over the one the
      // dialog remembers from last time.
      dialog->SetFolder(folder.get());
    }
  }

  hr = dialog->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return dialogError(hr);
  ComPtr<IShellItem> chosen;
  hr = dialog->GetResult(chosen.put());
  if (FAILED(hr)) return dialogError(hr);
  LPWSTR path = nullptr;
  hr = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return dialogError(hr);
  std::string out = Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace shell::win
