// Signer check of an executable's embedded signature.
#pragma once

#include <string>

// True when the executable's certificate table holds exactly one entry whose
// PKCS #7 message verifies, whose signed digest equals the file's own
// Authenticode digest, and whose signer's simple display name equals
// p_ExpectedSigner exactly (case included). Every failure answers False.
// There is no chain trust: a self-signed certificate passes.
bool VerifyFileSigner(const std::string& p_FileName, const std::string& p_ExpectedSigner);
