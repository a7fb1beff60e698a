# cmake -DFILE=... -DTEMPLATE=... -DOUTPUT=... -P write-core-digest.cmake
# Writes the digest source for FILE's SHA-256 and size; leaves OUTPUT untouched when nothing changed.
file(SHA256 "${FILE}" EXPECTED_CORE_DIGEST)
file(SIZE "${FILE}" size)
set(EXPECTED_CORE_SIZE "${size}u")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
