// The string table of the console's windows: texts by their resource number. Numbers the
// data model owns are answered by ShellLoadString; a number without a text gives an empty
// text, as a missing string-table entry does.
#pragma once

#include <cstdint>
#include <string>

#include <QString>

std::u16string GuiLoadString(uint32_t id);
QString GuiText(uint32_t id);
inline QString Q16(const std::u16string& s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::u16string U16(const QString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                        static_cast<size_t>(s.size()));
}

// Texts of this console's own (numbers no other table uses).
constexpr uint32_t kIdsImportFailed = 63001;
constexpr uint32_t kIdsConfirmRemoveClient = 63002;
constexpr uint32_t kIdsCannotRemoveClient = 63003;
constexpr uint32_t kIdsCannotConnectToClient = 63004;
constexpr uint32_t kIdsConfirmDeleteRule = 63005;
constexpr uint32_t kIdsConfirmClearLog = 63006;
constexpr uint32_t kIdsCannotClearLog = 63007;
constexpr uint32_t kIdsGroupNotRead = 63008;
constexpr uint32_t kIdsCannotStart = 63009;
constexpr uint32_t kIdsCannotShowLog = 63010;
constexpr uint32_t kIdsNoLogViewer = 63011;

inline constexpr char16_t kProductCaption[] = u"Quillory (Server)";
// The maker's and the product's web sites (the title ends with the maker's host).
inline constexpr char16_t kMakerWebHost[] = u"www.verdanto.example";
inline constexpr char16_t kProductWebHost[] = u"www.quillory.example";
