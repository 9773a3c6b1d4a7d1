// The game's font on Windows: from the system's Fonts folder, where the
// registry lists each installed face with its file; the Liberation Sans
// that comes with the game (fonts\ beside the program) when neither face
// is installed.
#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <string>

#include "platform/font_files.h"
#include "platform/program_file.h"

namespace plat {
namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::filesystem::path FontsFolder() {
  PWSTR folder = nullptr;
  std::filesystem::path path;
  if (SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &folder) == S_OK) path = folder;
  CoTaskMemFree(folder);
  if (path.empty()) {
    wchar_t windows[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n > 0 && n < MAX_PATH) path = std::filesystem::path(windows) / L"Fonts";
  }
  return path;
}

// The file of an installed face, by its registry name ("Arial Bold
// (TrueType)"), or by the file name it usually has.
std::string Installed(const std::filesystem::path& fonts, const wchar_t* name,
                      const wchar_t* usual_file) {
  std::filesystem::path file;
  wchar_t value[MAX_PATH];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
                   name, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS)
    file = value;
  else
    file = usual_file;
  if (file.is_relative()) file = fonts / file;
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) ? Utf8(file.wstring()) : std::string();
}

}  // namespace

FontFiles FindFontFiles() {
  const std::filesystem::path fonts = FontsFolder();
  // "MS Sans Serif" itself is a bitmap font; its outline successor has no
  // bold face of its own, and Windows draws it bold.
  if (std::string f = Installed(fonts, L"Microsoft Sans Serif (TrueType)", L"micross.ttf");
      !f.empty())
    return {f, {}};
  if (std::string f = Installed(fonts, L"Arial (TrueType)", L"arial.ttf"); !f.empty())
    return {f, Installed(fonts, L"Arial Bold (TrueType)", L"arialbd.ttf")};
  const std::filesystem::path shipped = ProgramPath().parent_path() / L"fonts";
  std::error_code ec;
  auto file = [&](const wchar_t* name) {
    const std::filesystem::path p = shipped / name;
    return std::filesystem::is_regular_file(p, ec) ? Utf8(p.wstring()) : std::string();
  };
  return {file(L"LiberationSans-Regular.ttf"), file(L"LiberationSans-Bold.ttf")};
}

}  // namespace plat
