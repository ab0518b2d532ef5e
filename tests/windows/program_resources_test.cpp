// The resources of the built vantorel.exe (beside this test), read back the
// way Explorer reads them: version information, the icon, the manifest.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "version.h"

namespace {

namespace fs = std::filesystem;

// The folder of the running test, whatever the current directory is. GetModuleFileNameW returns
// the length without the terminator, and the second resize cuts the buffer to it, so no trailing
// zeros get into the path.
fs::path here() {
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return fs::path(buf).parent_path();
}

fs::path program() { return here() / L"vantorel.exe"; }

// The first call only measures the bytes needed, the second fills them in. The length is passed
// explicitly, so the view needs no terminator and none is counted; an empty view gives an empty
// string.
std::string utf8(std::wstring_view w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Maps the program afresh for each test and frees it afterwards. The version test goes by the
// file's path instead of module_.
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mapped as data, the program's resources can be found without running any of its code or
    // loading its DLLs.
    module_ = LoadLibraryExW(program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot open " << program().string() << " (error " << GetLastError() << ")";
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and module_ is null then.
    if (module_) FreeLibrary(module_);
  }
  // The bytes of resource `name` of `type`; empty when there is none.
  std::string resource(LPCWSTR type, LPCWSTR name) const {
    HRSRC r = FindResourceW(module_, name, type);
    if (!r) return {};
    HGLOBAL g = LoadResource(module_, r);
    const void* data = g ? LockResource(g) : nullptr;
    // LockResource points into the mapped module, so the bytes are copied out. The size has to
    // come from SizeofResource, since the data may contain zeros.
    return data ? std::string(static_cast<const char*>(data), SizeofResource(module_, r)) : std::string();
  }
  HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, VersionInformationIsTheProjectsVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program().c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program().c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // VerQueryValueW hands back pointers into info, so info must outlive fixed, tr and the strings
  // read below, and none of them is freed.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  unsigned major = 0, minor = 0, patch = 0;
  char dot1 = 0, dot2 = 0;
  std::istringstream(vantorel::VERSION) >> major >> dot1 >> minor >> dot2 >> patch;
  // Each half holds two 16-bit numbers: 2.5.7 gives 0x00020005 here and 0x00070000 below, so the
  // fourth number must be 0.
  EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
  EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
  EXPECT_EQ(fixed->dwProductVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  struct Translation {
    WORD language, codepage;
  }* tr = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len));
  ASSERT_GE(len, sizeof(Translation));
  wchar_t block[64];
  // String tables are named by eight hex digits, zeros included: language 0x0409 with code page
  // 0x04b0 gives 040904b0. The first pair listed is used.
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", tr->language, tr->codepage);
  auto text = [&](const wchar_t* key) {
    wchar_t* value = nullptr;
    UINT n = 0;
    // A missing key becomes a visible "(none)" in the failed comparison.
    if (!VerQueryValueW(info.data(), (std::wstring(block) + key).c_str(), reinterpret_cast<void**>(&value), &n) ||
        !value) {
      return std::string("(none)");
    }
    // The length may count the terminator, so one trailing zero is dropped: "ab" stored with n = 3
    // is read as 2 characters.
    return utf8(std::wstring_view(value, n > 0 && value[n - 1] == L'\0' ? n - 1 : n));
  };
  EXPECT_EQ(text(L"ProductName"), vantorel::APP_NAME);
  EXPECT_EQ(text(L"ProductVersion"), vantorel::VERSION);
  EXPECT_EQ(text(L"FileVersion"), vantorel::VERSION);
  EXPECT_EQ(text(L"OriginalFilename"), "vantorel.exe");
  EXPECT_EQ(text(L"FileDescription"), "抖店活动批量报名 / 单品直降");
}

// Every image of config/icon.ico is in the program's icon, byte for byte.
TEST_F(ProgramResources, TheIconIsTheProgramsIconFile) {
  std::ifstream in(here() / L"config" / L"icon.ico", std::ios::binary);
  ASSERT_TRUE(in) << "no config/icon.ico beside the program";
  const std::string ico((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [](const std::string& b, size_t at) {
    // Little-endian: bytes 34 12 give 0x1234. Without the unsigned casts, a byte of 0x80 or more
    // could be sign-extended and spoil the result.
    return static_cast<unsigned>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  auto u32 = [&](const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  ASSERT_GE(ico.size(), 6u);
  const unsigned images = u16(ico, 4);
  ASSERT_GT(images, 0u);

  // GRPICONDIR: 6 bytes, then 14 bytes per image, the last two its RT_ICON id.
  const std::string group = resource(RT_GROUP_ICON, L"IDI_ICON1");
  ASSERT_FALSE(group.empty()) << "no icon group IDI_ICON1";
  ASSERT_EQ(u16(group, 4), images);
  ASSERT_GE(group.size(), 6 + 14 * images);
  for (unsigned i = 0; i < images; ++i) {
    const size_t entry = 6 + 16 * i;  // ICONDIRENTRY: 16 bytes, size at 8, offset at 12
    const std::string image = ico.substr(u32(ico, entry + 12), u32(ico, entry + 8));
    const unsigned id = u16(group, 6 + 14 * i + 12);
    // The two entries agree only in their first part; after the size, the file holds a 4-byte
    // offset and the group a 2-byte id. Hence the different strides: image 1 starts at byte 22 in
    // the file and at 20 in the group.
    EXPECT_EQ(std::memcmp(group.data() + 6 + 14 * i, ico.data() + entry, 8), 0) << "image " << i << "'s entry";
    EXPECT_EQ(resource(RT_ICON, MAKEINTRESOURCEW(id)), image) << "image " << i;
  }
}

TEST_F(ProgramResources, TheManifestDeclaresWindows10LongPathsAndPerMonitorDpi) {
  // An executable's own manifest has resource id 1.
  const std::string manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty()) << "no manifest";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(manifest.data(), manifest.size())) << manifest;
  // pugixml returns an empty node for a missing child, so an absent element fails the comparisons
  // below without a crash.
  const pugi::xml_node assembly = doc.child("assembly");
  EXPECT_STREQ(assembly.child("assemblyIdentity").attribute("version").value(),
               (std::string(vantorel::VERSION) + ".0").c_str());
  bool windows10 = false;
  for (pugi::xml_node os : assembly.child("compatibility").child("application").children("supportedOS")) {
    // A manifest may list several systems; one match in any position is enough.
    windows10 = windows10 || std::string(os.attribute("Id").value()) == "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}";
  }
  EXPECT_TRUE(windows10) << manifest;
  const pugi::xml_node settings = assembly.child("application").child("windowsSettings");
  EXPECT_STREQ(settings.child_value("longPathAware"), "true");
  // What Qt 6 sets for itself: per monitor, version 2.
  EXPECT_STREQ(settings.child_value("dpiAwareness"), "PerMonitorV2");
  EXPECT_STREQ(settings.child_value("dpiAware"), "true/pm");
}

}  // namespace
