// TEST HOOK: FAULT INJECTION. Not part of OCI and never called by the engine.
//
// Some Oracle errors cannot be had from PostgreSQL on demand (a serialisation failure at a chosen
// statement, a failed commit, ...). A test arms the hook with an Oracle error number and a piece
// of statement text; the next statement executed on any session whose Oracle text contains that
// piece (case-insensitively) fails with that error before any of it runs, as a statement that
// failed and undid itself. The text "COMMIT" also matches OCITransCommit, which then fails as a
// failed commit does in Oracle: the transaction is rolled back. The hook fires once and disarms
// itself. Every test that arms it says so.
#pragma once

#include <string>

// Arms the hook (replacing an armed one). `message` defaults to a text naming the injection.
void oci_test_inject_fault(int ora_code, const std::string& match, const std::string& message = {});
// Disarms it; true when it was still armed (it never fired).
bool oci_test_clear_fault();
