/*
 * Turns comma-separated tag texts into sorted sets of numeric ids and back, over two maps that
 * must agree: one from id to tag entry, one from case-folded name to id. A text is split into
 * views of the caller's buffer, checked whole against the limits, and only then written to the
 * maps. Both directions take the same lock, so a reader sees a text's tags fully recorded or not
 * at all.
 */
#include "service/dev_tag_storage.h"

#include <algorithm>

#include "pal/text.h"

namespace {

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' ||
         c == u'\u00A0' || c == u'\u3000';
}

// Returns a view into the same characters and copies nothing; blanks inside a name stay.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The names of a tag text in order: trimmed, empty ones and exact repeats left out.
std::vector<std::u16string_view> SplitNames(std::u16string_view text) {
  std::vector<std::u16string_view> names;
  size_t start = 0;
  // The bound is <= so that an empty text, or one ending in a comma, gets a last pass with an
  // empty piece. With no comma left, start becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(u',', start);
    if (comma == std::u16string_view::npos) comma = text.size();
    std::u16string_view piece = Trim(text.substr(start, comma - start));
    if (!piece.empty() && std::find(names.begin(), names.end(), piece) == names.end())
      names.push_back(piece);
    start = comma + 1;
  }
  return names;
}

}  // namespace

CDevTagStorage::CDevTagStorage() = default;
CDevTagStorage::~CDevTagStorage() = default;

BOOL CDevTagStorage::SetTagsFromText(int ownerKind, DWORD ownerId, LPCWSTR text,
                                     std::vector<uint32_t>* tagIds,
                                     std::vector<uint32_t>* newTagIds) {
  if (!text) {
    if (tagIds) tagIds->clear();
    if (newTagIds) newTagIds->clear();
    return 0;
  }
  return SetTagsFromText(ownerKind, ownerId, std::u16string_view(text, PalStrLenW(text)), tagIds,
                         newTagIds);
}

BOOL CDevTagStorage::SetTagsFromText(int ownerKind, DWORD ownerId, std::u16string_view text,
                                     std::vector<uint32_t>* tagIds,
                                     std::vector<uint32_t>* newTagIds) {
  if (newTagIds) newTagIds->clear();
  if (!tagIds) return 0;
  tagIds->clear();
  const std::vector<std::u16string_view> names = SplitNames(text);

  std::lock_guard<std::mutex> lock(m_Lock);
  // Find every name first, so that a refused text changes nothing.
  std::vector<TagEntry*> found(names.size(), nullptr);
  size_t created = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() > kMaxTagNameChars) return 0;
    auto byName = m_ByFoldedName.find(PalCaseFold(names[i]));
    // A folded name and its entry are added under one lock, so this index finds an existing entry.
    // Inserting into a std::map moves no nodes, so the pointer survives the inserts of the second
    // pass.
    if (byName != m_ByFoldedName.end()) found[i] = &m_Tags[byName->second];
    if (!found[i]) {
      // A later name of this text may be the same tag in another case: it is made once.
      bool earlier = false;
      // SplitNames drops exact repeats only, so a new "Red,red" arrives as two names and must
      // raise created once.
      for (size_t j = 0; j < i && !earlier; ++j)
        earlier = !found[j] && PalEqualNoCase(names[j], names[i]);
      if (!earlier) ++created;
    }
  }
  // With 4095 tags stored, a new "a,A" counts as one and passes, while a new "a,b" is refused.
  if (m_Tags.size() + created > kMaxTags) return 0;
  if (uint64_t(m_nLastTagId) + created > 0xFFFFFFFEull) return 0;

  std::vector<uint32_t> ids;
  for (size_t i = 0; i < names.size(); ++i) {
    TagEntry* entry = found[i];
    const std::u16string folded = PalCaseFold(names[i]);
    if (!entry) {
      // An earlier name of this text may have made the tag since the first pass, as "Red" does for
      // "red"; the entry then keeps the spelling "Red".
      auto byName = m_ByFoldedName.find(folded);
      if (byName != m_ByFoldedName.end()) entry = &m_Tags[byName->second];
    }
    if (!entry) {
      const uint32_t id = ++m_nLastTagId;
      m_ByFoldedName[folded] = id;
      TagEntry& e = m_Tags[id];
      e.nId = id;
      e.sName.assign(names[i]);
      e.owners[ownerKind].push_back({ownerId, 0});
      if (newTagIds) newTagIds->push_back(id);
      ids.push_back(id);
      continue;
    }
    std::vector<TagOwner>& owners = entry->owners[ownerKind];
    if (std::none_of(owners.begin(), owners.end(),
                     [&](const TagOwner& o) { return o.nOwnerId == ownerId; }))
      owners.push_back({ownerId, 0});
    ids.push_back(entry->nId);
  }
  // Two spellings of one tag push the same id twice, and unique removes only neighbours, hence the
  // sort first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  *tagIds = std::move(ids);
  return 1;
}

std::u16string CDevTagStorage::TagsToText(int ownerKind, const std::vector<uint32_t>& tagIds) {
  std::vector<uint32_t> ids(tagIds);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::lock_guard<std::mutex> lock(m_Lock);
  std::u16string text;
  bool first = true;
  for (uint32_t id : ids) {
    auto it = m_Tags.find(id);
    if (it == m_Tags.end()) return std::u16string();
    auto owners = it->second.owners.find(ownerKind);
    if (owners == it->second.owners.end() || owners->second.empty()) continue;
    // A flag and not the loop position decides on the comma, because the first ids may be skipped
    // for lack of an owner.
    if (!first) text += u',';
    text += it->second.sName;
    first = false;
  }
  return text;
}

size_t CDevTagStorage::Count() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Tags.size();
}
