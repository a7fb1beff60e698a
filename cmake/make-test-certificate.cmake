# Makes the throwaway certificates of a build tree that has no real one:
#   cmake -DOPENSSL=<openssl> -DFOLDER=<build>/signing -DPUBLISHER=<signer's name> -P make-test-certificate.cmake
# writes FOLDER/test-ca.pem (a test CA, to verify what the build signed), FOLDER/test-signer.pem
# and FOLDER/test-signer.key (a code-signing certificate issued by it). The CA's key is deleted
# once the signer's certificate is issued, so nothing else can ever be issued by this CA.
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "Orvalink test certificate: ${text}")
endfunction()

function(openssl)
  execute_process(COMMAND "${OPENSSL}" ${ARGN} WORKING_DIRECTORY "${work}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    fail("openssl ${ARGV0} failed:\n${output}")
  endif()
endfunction()

# Keys are written only into a folder that no one else may read.
set(work "${FOLDER}/making")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
file(CHMOD "${work}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# openssl reads a subject's "/" and "\" as syntax.
string(REPLACE "\\" "\\\\" subject "${PUBLISHER}")
string(REPLACE "/" "\\/" subject "${subject}")

file(WRITE "${work}/signer.ext"
  "basicConstraints = critical, CA:FALSE\n"
  "keyUsage = critical, digitalSignature\n"
  "extendedKeyUsage = codeSigning\n"
  "subjectKeyIdentifier = hash\n"
  "authorityKeyIdentifier = keyid\n")

openssl(req -x509 -newkey rsa:3072 -noenc -keyout ca.key -out test-ca.pem -days 3650 -sha256
        -subj "/CN=Orvalink Test CA (one build tree only)"
        -addext "basicConstraints = critical, CA:TRUE, pathlen:0"
        -addext "keyUsage = critical, keyCertSign, cRLSign")
openssl(req -new -newkey rsa:3072 -noenc -keyout signer.key -out signer.csr -subj "/CN=${subject}")
string(RANDOM LENGTH 30 ALPHABET 0123456789abcdef serial)
openssl(x509 -req -in signer.csr -CA test-ca.pem -CAkey ca.key -set_serial 0x1${serial} -days 3650
        -sha256 -extfile signer.ext -out signer.pem)

file(REMOVE "${work}/ca.key" "${work}/signer.csr" "${work}/signer.ext")
file(CHMOD "${work}/signer.key" PERMISSIONS OWNER_READ OWNER_WRITE)
file(RENAME "${work}/signer.key" "${FOLDER}/test-signer.key")
file(RENAME "${work}/signer.pem" "${FOLDER}/test-signer.pem")
file(RENAME "${work}/test-ca.pem" "${FOLDER}/test-ca.pem")
file(REMOVE_RECURSE "${work}")
