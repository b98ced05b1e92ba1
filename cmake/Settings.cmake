# Build settings: values the product is configured with at build time, never
# literals scattered through the code. Each becomes a compile definition of the
# interface target velkin_settings (see base/settings.h).

set(VELKIN_API_ORIGIN "https://api.velkin.app" CACHE STRING "Origin of the service's HTTPS API")
set(VELKIN_DEVICE_SALT "velkin-hwprint-salt:" CACHE STRING "Salt of the hashed device identifier sent at sign-in")
set(VELKIN_SERVICE_DOMAINS "velkin.app" CACHE STRING "The service's own domains, comma separated")
set(VELKIN_WEB_SITE "https://velkin.app" CACHE STRING "The service's web site")
set(VELKIN_UPDATE_PUBKEY "" CACHE STRING "Ed25519 update verification key, hex")
set(VELKIN_UPDATE_TAG "velkin-update" CACHE STRING "Update message tag")
set(VELKIN_PROBE_HOST "cp.cloudflare.com" CACHE STRING "Host of the default probe URL")
set(VELKIN_CORE_LOG_SOURCE "core" CACHE STRING "Source word of the proxy core's own log lines")

add_library(velkin_settings INTERFACE)
target_compile_definitions(velkin_settings INTERFACE
  VELKIN_API_ORIGIN="${VELKIN_API_ORIGIN}"
  VELKIN_DEVICE_SALT="${VELKIN_DEVICE_SALT}"
  VELKIN_SERVICE_DOMAINS="${VELKIN_SERVICE_DOMAINS}"
  VELKIN_WEB_SITE="${VELKIN_WEB_SITE}"
  VELKIN_UPDATE_PUBKEY="${VELKIN_UPDATE_PUBKEY}"
  VELKIN_UPDATE_TAG="${VELKIN_UPDATE_TAG}"
  VELKIN_PROBE_HOST="${VELKIN_PROBE_HOST}"
  VELKIN_CORE_LOG_SOURCE="${VELKIN_CORE_LOG_SOURCE}"
  VELKIN_VERSION="${PROJECT_VERSION}")
