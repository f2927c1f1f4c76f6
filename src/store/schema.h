#pragma once

namespace orvi::store::schema {

// The tables and indexes of the database, each created only when missing.
extern const char kBase[];
extern const char kReviews[];
extern const char kProjectJobs[];
extern const char kMaterialDigests[];
// The board's version (Store::BoardVersion): one row, which every row
// written to the tasks, their log or the projects sets to a new random
// number, whichever connection or process writes it.
extern const char kBoardVersion[];

}  // namespace orvi::store::schema
