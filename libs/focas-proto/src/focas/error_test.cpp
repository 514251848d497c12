/*
 * Checks with fixed tables how errors print and how result codes are named, then that turning an
 * error into a ReadFailure keeps the printed message but carries a code only when the CNC itself
 * returned one.
 */
#include "focas/error.hpp"

#include <gtest/gtest.h>

namespace kelm::focas {
namespace {

TEST(FocasError, DisplayTexts) {
    const std::pair<FocasError, std::string> cases[] = {
        {FocasError::not_connected(), "Not connected"},
        {FocasError::connection_failed("x"), "Connection failed: x"},
        {FocasError::timeout("no answer within 1000 ms"), "Timeout: no answer within 1000 ms"},
        {FocasError::from_io("early eof"), "I/O error: early eof"},
        {FocasError::protocol("p"), "Protocol error: p"},
        {FocasError::cnc("sysinfo", -8), "sysinfo: CNC returned -8 (EW_HANDLE)"},
        {FocasError::cnc("alarm", 14), "alarm: CNC returned 14 (EW_?)"},
        {FocasError::unexpected_payload("alarm", "8 bytes, expected 4"),
         "alarm: unexpected payload: 8 bytes, expected 4"},
        {FocasError::invalid_argument("a"), "Invalid argument: a"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text);
    }
}

TEST(FocasError, ResultCodeNames) {
    // The table covers the edges as well as the names: -9 and 14 lie just outside the named range,
    // -5 and -3 are unnamed values inside it, and -32768 is the smallest value an EwCode holds.
    const std::pair<EwCode, std::string_view> cases[] = {
        {-9, "EW_?"},     {-8, "EW_HANDLE"}, {-7, "EW_VERSION"}, {-6, "EW_UNEXP"},  {-5, "EW_?"},
        {-3, "EW_?"},     {-2, "EW_RESET"},  {-1, "EW_BUSY"},    {0, "EW_OK"},      {1, "EW_FUNC"},
        {2, "EW_LENGTH"}, {3, "EW_NUMBER"},  {4, "EW_ATTRIB"},   {5, "EW_DATA"},    {6, "EW_NOOPT"},
        {7, "EW_PROT"},   {8, "EW_OVRFLOW"}, {9, "EW_PARAM"},    {10, "EW_BUFFER"}, {11, "EW_PATH"},
        {12, "EW_MODE"},  {13, "EW_REJECT"}, {14, "EW_?"},       {-32768, "EW_?"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(ew_name(code), name) << code;
    }
}

TEST(FocasError, ReadFailureKeepsTheCodeOfCncErrorsOnly) {
    auto cnc = ReadFailure::from_error(FocasError::cnc("alarm", 1));
    EXPECT_EQ(cnc.message, "alarm: CNC returned 1 (EW_FUNC)");
    EXPECT_EQ(cnc.code, 1);
    auto timeout = ReadFailure::from_error(FocasError::timeout("no answer within 5 ms"));
    EXPECT_EQ(timeout.message, "Timeout: no answer within 5 ms");
    // FocasError::code() is 0 for a timeout and 0 is EW_OK, so the optional has to be empty here;
    // a plain copy of the code would read as success.
    EXPECT_FALSE(timeout.code);
}

}  // namespace
}  // namespace kelm::focas
