// The file a run works on, which a failure names: the "Couldn't find" stop shows it, and the run
// trap writes it to ERROR.LOG as the last file opened. One place holds it for the whole run; each
// step names the file it is about to work on, and the name stays until the next step names its
// own, so that a failure after the step still names the file it left behind.
#pragma once

#include "prim/file_names.hpp"
#include "prim/text.hpp"

namespace twinex {

class FileInUse {
 public:
  // A run begins on PARMS.ZQ, the first file it reads.
  const Text& name() const { return name_; }
  void set(const Text& name) { name_ = name; }

 private:
  Text name_ = file_name::kParameters;
};

}  // namespace twinex
