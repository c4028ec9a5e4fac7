#include "ghosting/HandleSet.h"

#include <utility>

HandleSet::Key HandleSet::KeyOf(const VELBaseUnknown_var& handle) {
  VELBaseUnknown* object = handle.GetPointer();
  if (!object) return Key{};
  // An object whose host gives no implementation has no identity to share:
  // it is told apart by the pointer it was handed over as, rather than
  // falling together with every other such object.
  const VELBaseUnknown* impl = object->GetImpl(0);
  return Key{true, reinterpret_cast<std::uintptr_t>(impl ? impl : object)};
}

bool HandleSet::Insert(const VELBaseUnknown_var& handle) {
  const Key key = KeyOf(handle);
  auto place = _byIdentity.lower_bound(key);
  if (place != _byIdentity.end() && place->first == key) return false;
  // The list node first: if the index node cannot be made, the list is put
  // back as it was, so that the two never disagree.
  _byInsertion.push_back(Entry{key, handle});
  try {
    _byIdentity.emplace_hint(place, key, std::prev(_byInsertion.end()));
  } catch (...) {
    _byInsertion.pop_back();
    throw;
  }
  return true;
}

const VELBaseUnknown_var* HandleSet::Find(const VELBaseUnknown_var& handle) const {
  const auto found = _byIdentity.find(KeyOf(handle));
  if (found == _byIdentity.end()) return nullptr;
  return &found->second->handle;
}

bool HandleSet::Erase(const VELBaseUnknown_var& handle) {
  const auto found = _byIdentity.find(KeyOf(handle));
  if (found == _byIdentity.end()) return false;
  const Insertion::iterator entry = found->second;
  _byIdentity.erase(found);
  _byInsertion.erase(entry);
  return true;
}

void HandleSet::Clear() noexcept {
  _byIdentity.clear();
  _byInsertion.clear();
}

std::vector<VELBaseUnknown_var> HandleSet::NewestFirst() const {
  std::vector<VELBaseUnknown_var> handles;
  handles.reserve(_byInsertion.size());
  ForEachNewestFirst([&handles](const VELBaseUnknown_var& handle) { handles.push_back(handle); });
  return handles;
}
