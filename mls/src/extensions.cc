/*
 * Looks up and replaces extensions by type in a plain vector, searching linearly. Replacing keeps
 * the entry's position, while a new type goes to the end.
 */
#include "mls/extensions.h"

#include <algorithm>

namespace mls {

const Extension* ExtensionList::find(ExtensionType type) const {
  auto it =
      std::find_if(extensions.begin(), extensions.end(), [&](const Extension& e) { return e.extension_type == type; });
  // The pointer aims into the vector, so a later append can invalidate it.
  return it == extensions.end() ? nullptr : &*it;
}

void ExtensionList::set(Extension extension) {
  auto it = std::find_if(extensions.begin(), extensions.end(),
                         [&](const Extension& e) { return e.extension_type == extension.extension_type; });
  if (it == extensions.end()) {
    extensions.push_back(std::move(extension));
  } else {
    *it = std::move(extension);
  }
}

}  // namespace mls
