#include "failure.h"

#include <cstring>

failure system_failure(std::string what, std::string subject, int error_number) {
  return failure{std::move(what), std::move(subject), std::strerror(error_number)};
}
