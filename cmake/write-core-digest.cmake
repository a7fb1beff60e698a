# cmake -DFILE=... -DTEMPLATE=... -DOUTPUT=... -P write-core-digest.cmake
# Writes the digest source for FILE's SHA-256; leaves OUTPUT untouched when nothing changed.
file(SHA256 "${FILE}" EXPECTED_CORE_DIGEST)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
