// The "quorvel" error category of the C++ API: the names and messages of
// the error table, and the std::errc each number stands nearest to, so that
// callers can test portable conditions.
#include <system_error>

#include "quorvel/quorvel.hpp"

namespace quorvel::v1 {
namespace {

struct Nearest {
  uint32_t error;
  std::errc condition;
};

// Lookups run one way, from a Win32 number to a portable condition, and several numbers may share
// one: ERROR_FILE_EXISTS (80) and ERROR_ALREADY_EXISTS (183) both give file_exists. Keep each
// number in one row, since the search stops at the first match.
constexpr Nearest kNearest[] = {
    {ERROR_INVALID_FUNCTION, std::errc::function_not_supported},
    {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_TOO_MANY_OPEN_FILES, std::errc::too_many_files_open},
    {ERROR_ACCESS_DENIED, std::errc::permission_denied},
    {ERROR_INVALID_HANDLE, std::errc::bad_file_descriptor},
    {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory},
    {ERROR_INVALID_ACCESS, std::errc::invalid_argument},
    {ERROR_NOT_SAME_DEVICE, std::errc::cross_device_link},
    {ERROR_WRITE_PROTECT, std::errc::read_only_file_system},
    {ERROR_BAD_LENGTH, std::errc::invalid_argument},
    {ERROR_GEN_FAILURE, std::errc::io_error},
    {ERROR_SHARING_VIOLATION, std::errc::device_or_resource_busy},
    {ERROR_NOT_SUPPORTED, std::errc::not_supported},
    {ERROR_FILE_EXISTS, std::errc::file_exists},
    {ERROR_INVALID_PARAMETER, std::errc::invalid_argument},
    {ERROR_DISK_FULL, std::errc::no_space_on_device},
    {ERROR_DIR_NOT_EMPTY, std::errc::directory_not_empty},
    {ERROR_ALREADY_EXISTS, std::errc::file_exists},
    {ERROR_FILENAME_EXCED_RANGE, std::errc::filename_too_long},
    {ERROR_NOACCESS, std::errc::bad_address},
    {ERROR_FILE_CORRUPT, std::errc::io_error},
};

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvel"; }
  // std::error_code carries an int, so the number is cast back to the unsigned form that the error
  // table takes.
  std::string message(int error) const override {
    return QuorvelErrorMessage(static_cast<uint32_t>(error));
  }
  // This is what makes a comparison such as code == std::errc::permission_denied work: the library
  // asks for the default condition of the code's number, and ERROR_ACCESS_DENIED (5) yields that
  // one.
  std::error_condition default_error_condition(int error) const noexcept override {
    for (const Nearest& n : kNearest) {
      if (n.error == static_cast<uint32_t>(error)) return std::make_error_condition(n.condition);
    }
    // A number without a row stays in this category under its own value, so it equals no std::errc
    // condition but can still be compared by number.
    return {error, *this};
  }
};

}  // namespace

const std::error_category& category() noexcept {
  // Categories are compared by address, so every caller must get this one object; a second
  // instance would make equal numbers compare unequal.
  static const Category instance;
  return instance;
}

}  // namespace quorvel::v1
