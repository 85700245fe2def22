// A test seam of the file commit: what runs just before each rename of renameTogether. Only the
// writer and its tests include this.
#pragma once

#include <functional>

namespace Quarvel::detail {

// Called with the number of files renamed so far, before each rename of renameTogether; empty
// (the default) for none. Not for use while another thread commits files.
void setBeforeRenameHook(std::function<void(int renamed)> hook);

}  // namespace Quarvel::detail
