#pragma once

#include <string>

namespace velkaro {

// Local time as dd/mm/YYYY HH:MM:SS, the stamp of every log line.
std::string now_str();

// Local time as YYYY-MM-DDTHH:MM:SS[.ffffff]; the fraction is left out when it is zero.
std::string iso_now();

// Local date parts for the dated folders: {YYYY, MM, DD} as zero-padded texts.
struct LocalDate {
    std::string year, month, day;
};
LocalDate local_date_today();

}  // namespace velkaro
