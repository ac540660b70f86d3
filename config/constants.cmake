# Plain values of the constants that the program keeps scrambled (basictools/ScrambledConstants.h).
# Each is a cache variable: change one at configure time with -D<NAME>=<value>.
# They are scrambled at build time by scramble_constants (the same UnscrambleText routine).

# Key text of the scrambling: a date followed directly by a time of day, 19 characters.
set(UPDATER_SCRAMBLE_KEY "Dec 15 202603:25:00" CACHE STRING "Key text of the scrambled constants (19 characters)")

# Default resources-server address, without a trailing "/" (29 characters).
set(UPDATER_DEFAULT_SERVER_ADDRESS "https://resources.velmora.com" CACHE STRING "Default resources-server address")
# Name of the request header carrying the release affinity (12 characters).
set(UPDATER_AFFINITY_HEADER_NAME "Rel-Affinity" CACHE STRING "Affinity request-header name")

# Certificate-authority list (PEM) trusted by the TLS set-up, beside the system's own.
set(UPDATER_CA_LIST_FILE "${CMAKE_CURRENT_LIST_DIR}/ca-list.pem" CACHE FILEPATH "PEM certificate-authority list")

# TLS set-up texts (log category "init").
set(UPDATER_TLS_SETUP_START_LABEL "Initialising TLS client context" CACHE STRING "TLS set-up start label (31 characters)")
set(UPDATER_TLS_WRITE_CA_FILE_LABEL "Writing certificate authority list to temporary file" CACHE STRING "TLS CA file label")
set(UPDATER_TLS_CA_FILE_OPEN_ERROR "Cannot open certificate authority file: " CACHE STRING "TLS CA file opening error")
set(UPDATER_TLS_WRITE_CA_FILE_ERROR_LABEL "Writing certificate authority file failed: " CACHE STRING "TLS CA file error label")
set(UPDATER_TLS_WRITE_CA_FILE_UNKNOWN_LABEL "CA file write: unknown exception." CACHE STRING "TLS CA file unknown error label (33 characters)")
set(UPDATER_TLS_CONTEXT_ERROR_LABEL "Client context creation failed: " CACHE STRING "TLS context error label (32 characters)")
set(UPDATER_TLS_SETUP_DONE_LABEL "TLS client context ready" CACHE STRING "TLS set-up success label")

# Invalid-certificate handler: its log category and labels.
set(UPDATER_CERT_HANDLER_CATEGORY "certificate" CACHE STRING "Certificate handler log category")
set(UPDATER_CERT_VERIFICATION_ERROR_LABEL "Server certificate rejected: " CACHE STRING "Certificate label")
set(UPDATER_CERT_ERROR_NUMBER_LABEL " | error number: " CACHE STRING "Certificate label")
set(UPDATER_CERT_ERROR_DEPTH_LABEL " | depth: " CACHE STRING "Certificate label")
set(UPDATER_CERT_ISSUER_LABEL " | issuer: " CACHE STRING "Certificate label")
set(UPDATER_CERT_SUBJECT_LABEL " | subject: " CACHE STRING "Certificate label")
set(UPDATER_CERT_COMMON_NAME_LABEL " | common name: " CACHE STRING "Certificate label")
set(UPDATER_CERT_VALID_FROM_LABEL " | valid from: " CACHE STRING "Certificate label")
set(UPDATER_CERT_EXPIRES_LABEL " | expires: " CACHE STRING "Certificate label")
set(UPDATER_CERT_CURRENT_TIME_LABEL " | now: " CACHE STRING "Certificate label")

# Accessor name -> cache variable, in the order the generator stores them.
set(UPDATER_SCRAMBLED_CONSTANTS
  DefaultServerAddress=UPDATER_DEFAULT_SERVER_ADDRESS
  AffinityHeaderName=UPDATER_AFFINITY_HEADER_NAME
  TlsSetupStartLabel=UPDATER_TLS_SETUP_START_LABEL
  TlsWriteCaFileLabel=UPDATER_TLS_WRITE_CA_FILE_LABEL
  TlsCaFileOpenError=UPDATER_TLS_CA_FILE_OPEN_ERROR
  TlsWriteCaFileErrorLabel=UPDATER_TLS_WRITE_CA_FILE_ERROR_LABEL
  TlsWriteCaFileUnknownLabel=UPDATER_TLS_WRITE_CA_FILE_UNKNOWN_LABEL
  TlsContextErrorLabel=UPDATER_TLS_CONTEXT_ERROR_LABEL
  TlsSetupDoneLabel=UPDATER_TLS_SETUP_DONE_LABEL
  CertificateHandlerCategory=UPDATER_CERT_HANDLER_CATEGORY
  CertificateVerificationErrorLabel=UPDATER_CERT_VERIFICATION_ERROR_LABEL
  CertificateErrorNumberLabel=UPDATER_CERT_ERROR_NUMBER_LABEL
  CertificateErrorDepthLabel=UPDATER_CERT_ERROR_DEPTH_LABEL
  CertificateIssuerLabel=UPDATER_CERT_ISSUER_LABEL
  CertificateSubjectLabel=UPDATER_CERT_SUBJECT_LABEL
  CertificateCommonNameLabel=UPDATER_CERT_COMMON_NAME_LABEL
  CertificateValidFromLabel=UPDATER_CERT_VALID_FROM_LABEL
  CertificateExpiresLabel=UPDATER_CERT_EXPIRES_LABEL
  CertificateCurrentTimeLabel=UPDATER_CERT_CURRENT_TIME_LABEL
)
