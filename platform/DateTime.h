// Date-times as the system counts them: days since 1899-12-30 00:00 local time, the fraction
// being the time of day. The value 0 stands for "no date".
#pragma once

using TDateTime = double;

// The current local date and time, to the millisecond.
TDateTime Now();
