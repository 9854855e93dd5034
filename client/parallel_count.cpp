/*
 * Parses a typed transfer count and words its complaint, both from the one limit MAX_PARALLEL.
 */
#include "client/parallel_count.h"

#include "client/uploader.h"
#include "common/whole_number.h"

namespace velkaro {

int read_parallel(std::string_view text) {
    const WholeNumber number = read_whole_number(text);
    const bool in_range = number.kind == WholeNumber::Kind::value && number.value >= 1 &&
                          number.value <= MAX_PARALLEL;
    // 0 can mean invalid since the range starts at 1; a typed "0" gives it too.
    return in_range ? static_cast<int>(number.value) : 0;
}

std::string parallel_range_message() {
    return "Envios simultaneos deve ser inteiro entre 1 e " + std::to_string(MAX_PARALLEL) + ".";
}

}  // namespace velkaro
