#pragma once

namespace orvi::store::schema {

// The tables and indexes of the database, each created only when missing.
extern const char kBase[];
extern const char kReviews[];
extern const char kProjectJobs[];
extern const char kMaterialDigests[];

}  // namespace orvi::store::schema
