// Oracle's internal value bytes and UTF-16 text as the PostgreSQL backend of the OCI stand-in
// converts them: NUMBER and DATE bytes to and from the text PostgreSQL reads and prints, and
// UTF-16 in the machine's byte order to and from UTF-8. The client library does these
// conversions for a real Oracle target; here they are ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oci_bytes {

// NUMBER bytes (1 to 22: exponent byte, base-100 digits) to decimal text ("-12.5", "0",
// "Infinity"). nullopt for bytes that are no NUMBER.
std::optional<std::string> number_to_text(std::string_view bytes);
// Decimal text as PostgreSQL prints numeric ("-0012.50", "1e5" is not printed by it) to NUMBER
// bytes; beyond 40 significant digits the value is rounded as Oracle stores it. nullopt when the
// text is no number.
std::optional<std::string> text_to_number(std::string_view text);

// DATE bytes (7: century and year in excess-100, month, day, hour, minute and second plus one) to
// "YYYY-MM-DD HH24:MI:SS", with " BC" for years before 1 (Oracle's year -1 is 1 BC).
std::optional<std::string> date_to_text(std::string_view bytes);
// PostgreSQL's timestamp text ("2020-01-02 10:11:12[.ffffff][ BC]" or a date alone) to DATE
// bytes; a fraction is dropped, as Oracle does when a timestamp becomes a DATE.
std::optional<std::string> text_to_date(std::string_view text);

// UTF-16 in the machine's byte order to UTF-8; unpaired surrogates are refused.
std::optional<std::string> utf16_to_utf8(std::string_view utf16);
// UTF-8 to UTF-16 in the machine's byte order; invalid UTF-8 is refused.
std::optional<std::string> utf8_to_utf16(std::string_view utf8);

// Bytes to PostgreSQL's bytea text input ("\x0aff") and back from its hex output.
std::string bytes_to_bytea_text(std::string_view bytes);
std::optional<std::string> bytea_text_to_bytes(std::string_view text);

}  // namespace oci_bytes
