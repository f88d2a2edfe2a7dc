// Where the programs an end-to-end test drives were built.
//
// Their paths reach a test as TORIL_BIN, QUARVEL_BIN and VANTRIP_BIN, each
// built_program("<path inside the build tree>") (or "" when that program is
// not part of the build). The build tree is found from the test's own
// executable, so no absolute path of a clone is compiled into a test and
// another clone of the tree reuses the compiled objects.
#pragma once

namespace testsupport {

// The build tree's root + "/" + relative, kept for the process; "" for "".
const char *built_program(const char *relative);

}  // namespace testsupport
