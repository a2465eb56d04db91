// Tag texts as a control program or a stored rule gives them: the input is UTF-16LE text; each
// U+FFFF starts the text of the next rule. Every text goes into one storage, and the ids it
// gives must turn back into a text that gives the same ids again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/dev_tag_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string all;
  for (size_t i = 0; i + 1 < size; i += 2) all.push_back(char16_t(data[i] | (data[i + 1] << 8)));
  CDevTagStorage tags;
  DWORD owner = 0;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(u'\xFFFF', start);
    if (end == std::u16string::npos) end = all.size();
    std::u16string text = all.substr(start, end - start);
    start = end + 1;
    ++owner;
    std::vector<uint32_t> ids, made;
    // Both forms: the counted view and the NUL-terminated text (cut at an embedded NUL).
    if (!tags.SetTagsFromText(kTagOwnerRule, owner, std::u16string_view(text), &ids, &made)) {
      if (!ids.empty() || !made.empty()) abort();
      tags.SetTagsFromText(kTagOwnerRule, owner, text.c_str(), &ids);
      continue;
    }
    for (size_t i = 1; i < ids.size(); ++i)
      if (ids[i] <= ids[i - 1]) abort();  // ascending, no repeats
    std::u16string back = tags.TagsToText(kTagOwnerRule, ids);
    std::vector<uint32_t> again;
    if (!tags.SetTagsFromText(kTagOwnerRule, owner, std::u16string_view(back), &again) || again != ids)
      abort();
    if (tags.Count() > CDevTagStorage::kMaxTags) abort();
  }
  return 0;
}
