// CDevTagStorage: the names of the tags that sharing rules carry. Rules keep their tags as
// sets of numeric ids; the names live here once. A comma-separated tag text is turned into ids
// when a rule is loaded, added or edited, and ids back into the text when rules are saved or
// sent to the control programs.
//
// Ids start at 1, are given in order of first use and are never reused while the service runs
// (the map only grows: a tag keeps its id and the form of its name after its last rule is
// gone). Ids are therefore valid within one run only; only the text is stored and sent.
//
// Every operation takes the storage's own lock; the USB engine calls them with its rule-list
// lock held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pal/types.h"

// The one owner kind the service uses: sharing rules, with the rule id as owner id.
constexpr int kTagOwnerRule = 1;

class CDevTagStorage {
 public:
  // Limits that keep a client of the control API from growing the map without end: the
  // number of distinct tags of one run and the length of one tag name.
  static constexpr size_t kMaxTags = 4096;
  static constexpr size_t kMaxTagNameChars = 256;

  CDevTagStorage();
  virtual ~CDevTagStorage();
  CDevTagStorage(const CDevTagStorage&) = delete;
  CDevTagStorage& operator=(const CDevTagStorage&) = delete;

  // Splits text at commas (names trimmed of white space, empty ones ignored, names equal
  // ignoring case are one tag), records (ownerKind, ownerId) as an owner of each tag and puts
  // the ids, ascending and without repeats, into *tagIds; ids of tags made by this call go to
  // *newTagIds when given. Returns 1; 0 for a null text or output, or when a name is longer
  // than kMaxTagNameChars or the new names would pass kMaxTags (then nothing is changed and
  // both outputs are empty).
  BOOL SetTagsFromText(int ownerKind, DWORD ownerId, LPCWSTR text,
                       std::vector<uint32_t>* tagIds, std::vector<uint32_t>* newTagIds = nullptr);
  BOOL SetTagsFromText(int ownerKind, DWORD ownerId, std::u16string_view text,
                       std::vector<uint32_t>* tagIds, std::vector<uint32_t>* newTagIds = nullptr);

  // The names of the ids in ascending id order, joined by ","; names of tags without an owner
  // of ownerKind are left out. An id the storage does not know gives the empty text.
  std::u16string TagsToText(int ownerKind, const std::vector<uint32_t>& tagIds);
  void TagsToText(std::u16string* text, int ownerKind, const std::vector<uint32_t>& tagIds) {
    *text = TagsToText(ownerKind, tagIds);
  }

  // Number of tags in the map.
  size_t Count();

 private:
  struct TagOwner {
    uint32_t nOwnerId;
    uint32_t nStatus;
  };
  struct TagEntry {
    uint32_t nId = 0;
    std::u16string sName;
    std::map<int, std::vector<TagOwner>> owners;
  };

  uint32_t m_nLastTagId = 0;
  std::map<uint32_t, TagEntry> m_Tags;
  std::map<std::u16string, uint32_t> m_ByFoldedName;  // case-folded name -> id
  std::mutex m_Lock;  // guards the three members above
};
