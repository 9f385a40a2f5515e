/*
 * Serves frames of one (time, rows, columns) variable of a Zarr store, read through GDAL's
 * multidimensional API. The constructor picks the variable, decodes the time axis, cuts the
 * requested range and settles how raw values become physical ones; the later reads rely on those
 * results. Callers count frames from the start of the cut range, and base_ shifts them to store
 * indices. The const methods borrow a handle from a mutex-guarded pool and return it afterwards,
 * so threads reading at once each use their own. A read that throws destroys its handle instead of
 * returning it.
 */
#include "zema/io/zarr_source.h"

#include <fmt/format.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include "gdal_util.h"
#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/base/resources.h"
#include "zema/base/threads.h"
#include "zema/encoder/prepare/load_bounds.h"
#include "zema/io/raster.h"

namespace zema::io {
namespace {

using namespace std::chrono;

// build_meta_info reports this CRS for each store, as it builds the grid from longitude and
// latitude.
constexpr const char* kWgs84Wkt =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
    "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a char with its high bit set
  // must go through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + py_quote(names[i]);
  return out + "]";
}

bool is_integer_type(GDALDataType t) {
  return t == GDT_Byte || t == GDT_UInt16 || t == GDT_Int16 || t == GDT_UInt32 ||
         t == GDT_Int32 || t == GDT_UInt64 || t == GDT_Int64;
}

// The stored value GDAL hands back as the array's fill value, as a double.
std::optional<double> raw_fill(const GDALMDArray& arr) {
  const void* raw = arr.GetRawNoDataValue();
  if (raw == nullptr) return std::nullopt;
  double v = 0.0;
  // The raw bytes are in the array's own type, so GDAL has to convert them; reading them as a
  // double would give nonsense for, say, an int16 array.
  GDALExtendedDataType::CopyValue(raw, arr.GetDataType(), &v,
                                  GDALExtendedDataType::Create(GDT_Float64));
  return v;
}

std::optional<std::string> text_attribute(const GDALMDArray& arr, const char* name) {
  auto attr = arr.GetAttribute(name);
  if (!attr) return std::nullopt;
  const char* s = attr->ReadAsString();
  return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

// Microseconds per CF time unit, with xarray's spelling rules ("day" = "days").
int64_t unit_microseconds(std::string unit, const std::string& units_text) {
  unit = lower(trim(unit));
  // Adds the plural before matching, so "Hour" becomes "hours" and yields 3600000000. The empty
  // check guards back(), and an empty unit turns into "s", which ends in the error below.
  if (unit.empty() || unit.back() != 's') unit += 's';
  if (unit == "microseconds") return 1;
  if (unit == "milliseconds") return 1000;
  if (unit == "seconds") return 1000000;
  if (unit == "minutes") return 60LL * 1000000;
  if (unit == "hours") return 3600LL * 1000000;
  if (unit == "days") return 86400LL * 1000000;
  // A nanosecond is less than one microsecond, so no whole factor exists; 0 tells decode_times to
  // divide by 1000 instead.
  if (unit == "nanoseconds") return 0;  // handled by the caller
  throw ValueError("time units " + py_quote(units_text) +
                   " are not supported; expected '<days|hours|minutes|seconds|milliseconds|"
                   "microseconds|nanoseconds> since <date>'");
}

// Decodes the CF-encoded time coordinate into instants.
std::vector<TimePoint> decode_times(GDALMDArray& time, const std::string& store) {
  const std::string units = time.GetUnit();
  // The search runs on a lowercased copy, but the position is applied to the original text; that
  // works because lower keeps the length.
  const size_t since = lower(units).find(" since ");
  if (since == std::string::npos) {
    throw ValueError("time coordinate of " + store + " has units " + py_quote(units) +
                     "; expected '<unit> since <date>'");
  }
  // A missing calendar attribute counts as "standard".
  const std::string calendar = lower(trim(text_attribute(time, "calendar").value_or("standard")));
  const bool proleptic = calendar == "proleptic_gregorian";
  if (!proleptic && calendar != "standard" && calendar != "gregorian") {
    throw ValueError("time coordinate of " + store + " uses calendar " + py_quote(calendar) +
                     ", which is not supported; use one of 'standard', 'gregorian' or "
                     "'proleptic_gregorian'");
  }
  // The separator " since " is 7 characters long: in "hours since 2020-01-01" it starts at 5 and
  // the date at 12.
  const TimePoint ref = format::parse_iso_datetime(trim(units.substr(since + 7)));
  const int64_t per = unit_microseconds(units.substr(0, since), units);

  const size_t n = static_cast<size_t>(time.GetDimensions()[0]->GetSize());
  std::vector<TimePoint> out(n);
  if (n == 0) return out;
  const GUInt64 start = 0;
  const size_t count = n;
  const bool integral = is_integer_type(time.GetDataType().GetNumericDataType());
  // Integer axes are read as int64 so that large counts stay exact, which a double cannot promise
  // beyond 2^53.
  if (integral) {
    std::vector<int64_t> v(n);
    if (!time.Read(&start, &count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Int64),
                   v.data())) {
      throw OSError(gdal_message("cannot read the time coordinate of " + store));
    }
    for (size_t i = 0; i < n; ++i) {
      // Integer nanoseconds lose their remainder: 1999 becomes 1 microsecond.
      out[i] = ref + microseconds{per == 0 ? v[i] / 1000 : v[i] * per};
    }
  } else {
    std::vector<double> v(n);
    if (!time.Read(&start, &count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64),
                   v.data())) {
      throw OSError(gdal_message("cannot read the time coordinate of " + store));
    }
    for (size_t i = 0; i < n; ++i) {
      // Must come before llround, whose result is unspecified for NaN and infinity.
      if (!std::isfinite(v[i])) {
        throw ValueError("time coordinate of " + store + " holds a missing or infinite value");
      }
      // Fractions are kept until the rounding: 0.5 days gives 43200000000 microseconds.
      const double us = per == 0 ? v[i] / 1000.0 : v[i] * static_cast<double>(per);
      out[i] = ref + microseconds{static_cast<int64_t>(std::llround(us))};
    }
  }
  // The mixed Julian/Gregorian calendar differs from the proleptic one before the reform.
  const TimePoint reform{sys_days{year{1582} / 10 / 15}};
  if (!proleptic && std::any_of(out.begin(), out.end(), [&](TimePoint t) { return t < reform; })) {
    throw ValueError("time coordinate of " + store + " uses calendar " + py_quote(calendar) +
                     " with dates before 1582-10-15, which are not supported");
  }
  return out;
}

std::string timestamp_text(TimePoint t) {
  // floor rounds toward the past, so instants before 1970 keep the right day: half a second before
  // the epoch prints as 1969-12-31 23:59:59. Fractions of a second are dropped.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

}  // namespace

// One opened store with its root group and, once the variable is chosen, its array. Members are
// destroyed in reverse order, so the array and group go before the dataset they came from.
struct ZarrStreamingSource::Handle {
  GDALDatasetUniquePtr ds;
  std::shared_ptr<GDALGroup> root;
  std::shared_ptr<GDALMDArray> arr;
  // What GDAL said while opening the store: why it skipped an array, or doubts on a shape.
  std::vector<std::string> failures, warnings;
};

std::string gdal_store_name(const std::string& p) {
  if (starts_with(p, "file://")) return p.substr(7);
  if (starts_with(p, "http://") || starts_with(p, "https://")) return "/vsicurl/" + p;
  if (starts_with(p, "s3://")) return "/vsis3/" + p.substr(5);
  if (starts_with(p, "gs://")) return "/vsigs/" + p.substr(5);
  return p;
}

// Strips what may hold credentials before a URI goes into a message or the metadata: the query and
// the user part before the host. After the scheme, "u:p@b/x?k" becomes "b/x". Text without "://"
// is returned as it is.
std::string redact_uri(const std::string& p) {
  const size_t scheme = p.find("://");
  if (scheme == std::string::npos) return p;
  std::string out = p.substr(0, p.find('?'));
  const size_t host = scheme + 3;
  const size_t slash = out.find('/', host);
  // Searching backwards from the first slash finds the last '@' of the host part, so a password
  // that itself contains '@' goes entirely, while an '@' further along the path stays.
  const size_t at = out.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
  return out;
}

std::unique_ptr<ZarrStreamingSource::Handle> ZarrStreamingSource::open_handle() const {
  ensure_gdal();
  GdalMessages said;
  const char* const drivers[] = {"Zarr", nullptr};
  auto h = std::make_unique<Handle>();
  h->ds.reset(GDALDataset::Open(gdal_name_.c_str(), GDAL_OF_MULTIDIM_RASTER | GDAL_OF_READONLY,
                                drivers, nullptr, nullptr));
  if (!h->ds) {
    std::error_code ec;
    // Only a plain path can be looked up on disk; for the rest the GDAL messages have to explain
    // the failure.
    if (gdal_name_ == zarr_path_ && !std::filesystem::exists(zarr_path_, ec)) {
      throw_os_error(ENOENT, zarr_path_);
    }
    std::string why;
    for (const auto& m : said.failures()) why += (why.empty() ? " (GDAL: " : "; ") + m;
    throw OSError(redact_uri(zarr_path_) + ": not a readable Zarr store" +
                  (why.empty() ? why : why + ")"));
  }
  h->root = h->ds->GetRootGroup();
  if (!h->root) throw OSError(gdal_message(zarr_path_ + ": the Zarr store has no root group"));
  // variable_ is still empty on the constructor's first call, which needs just the group to list
  // the arrays; arr then stays null.
  if (!variable_.empty()) {
    h->arr = h->root->OpenMDArray(variable_);
    if (!h->arr) throw OSError(gdal_message(zarr_path_ + ": cannot open " + variable_));
  }
  // `said` ends with this function, so its messages are copied into the handle, where the
  // constructor uses them to explain a refused variable.
  h->failures = said.failures();
  h->warnings = said.warnings();
  return h;
}

// The lock covers just the pool; opening a store can be slow, and doing it unlocked lets other
// threads go on taking and returning handles.
std::unique_ptr<ZarrStreamingSource::Handle> ZarrStreamingSource::checkout() const {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!pool_.empty()) {
      auto h = std::move(pool_.back());
      pool_.pop_back();
      return h;
    }
  }
  return open_handle();
}

void ZarrStreamingSource::give_back(std::unique_ptr<Handle> h) const {
  // Keep as many handles as threads have used at once, up to the CPUs the process may use.
  const size_t cap = static_cast<size_t>(usable_cpus());
  // A handle without an array must not enter the pool, because readers use h->arr without checking
  // it.
  if (!h->arr) return;  // opened before the variable was known
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (pool_.size() < cap) pool_.push_back(std::move(h));
}

std::vector<std::string> ZarrStreamingSource::data_variables() const {
  auto h = checkout();
  auto out = list_variables(*h);
  give_back(std::move(h));
  return out;
}

// Data variables are the root arrays that are neither named like a dimension nor mentioned in some
// array's "coordinates" attribute. With t2m(time, latitude, longitude) and coordinates "number
// step", the arrays time, latitude, longitude, number and step drop out and t2m remains.
std::vector<std::string> ZarrStreamingSource::list_variables(Handle& h) const {
  std::set<std::string> dims, coords;
  for (const auto& d : h.root->GetDimensions()) dims.insert(d->GetName());
  std::vector<std::string> names = h.root->GetMDArrayNames();
  for (const auto& name : names) {
    auto arr = h.root->OpenMDArray(name);
    if (!arr) continue;
    // Dimensions are also gathered from the arrays, so one that the group itself does not list
    // still counts.
    for (const auto& d : arr->GetDimensions()) dims.insert(d->GetName());
    if (auto c = text_attribute(*arr, "coordinates")) {
      size_t i = 0;
      while (i < c->size()) {
        const size_t j = c->find(' ', i);
        const std::string word = c->substr(i, j == std::string::npos ? std::string::npos : j - i);
        // Repeated spaces produce empty words, which are skipped.
        if (!word.empty()) coords.insert(word);
        if (j == std::string::npos) break;
        i = j + 1;
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (!dims.count(name) && !coords.count(name)) out.push_back(name);
  }
  // Sorting makes the list in error messages independent of the order in which GDAL names the
  // arrays.
  std::sort(out.begin(), out.end());
  return out;
}

// Finds entries of the store folder that carry array metadata yet are missing from GDAL's own
// list. Where the folder cannot be listed, VSIReadDir returns null and the result is empty.
std::vector<std::string> ZarrStreamingSource::skipped_arrays(Handle& h) const {
  std::vector<std::string> out;
  const auto listed = h.root->GetMDArrayNames();
  char** entries = VSIReadDir(gdal_name_.c_str());
  for (char** e = entries; e != nullptr && *e != nullptr; ++e) {
    const std::string name = *e;
    if (name.empty() || name[0] == '.' ||
        std::find(listed.begin(), listed.end(), name) != listed.end()) {
      continue;
    }
    VSIStatBufL st;
    // Zarr version 2 keeps array metadata in .zarray, version 3 in zarr.json. The break keeps a
    // name from being added twice when both exist.
    for (const char* meta : {"/.zarray", "/zarr.json"}) {
      if (VSIStatL((gdal_name_ + "/" + name + meta).c_str(), &st) == 0) {
        out.push_back(name);
        break;
      }
    }
  }
  CSLDestroy(entries);
  std::sort(out.begin(), out.end());
  return out;
}

// Has to run before the first open, since a blocked open could not be interrupted from here. It
// walks the local store recursively and throws at the first entry that is neither a file nor a
// folder.
void ZarrStreamingSource::refuse_special_files() const {
  if (gdal_name_ != zarr_path_ && !starts_with(zarr_path_, "file://")) return;  // remote
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root(gdal_name_);
  if (!fs::is_directory(root, ec)) return;  // GDAL words a missing or odd store itself
  // GDAL would block opening a FIFO (or a device) as a chunk, with no writer ever to come.
  auto check = [](const fs::path& p) {
    std::error_code sec;
    const fs::file_type type = fs::status(p, sec).type();
    // An entry whose status cannot be read, or a link whose target is gone, is passed over; it
    // cannot block an open the way a FIFO does.
    if (sec || type == fs::file_type::regular || type == fs::file_type::directory ||
        type == fs::file_type::not_found) {
      return;
    }
    const char* what = type == fs::file_type::fifo     ? "a FIFO"
                       : type == fs::file_type::socket ? "a socket"
                                                       : "a device";
    throw OSError(p.string() + " in a Zarr store is " + what +
                  ", not a regular file; a store holds only files and folders");
  };
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    check(it->path());
  }
  // increment(ec) reports a failed walk through ec instead of throwing, and the loop stops on it,
  // so the error has to be raised here.
  if (ec) throw_os_error(ec.value(), root.string());
}

// The order of steps matters: special files are refused before GDAL touches the store, the
// variable is chosen before the handle with its array is opened, and the shape is checked before
// sizes are taken from it. The finished handle becomes the first in the pool.
ZarrStreamingSource::ZarrStreamingSource(std::string zarr_path, const ZarrSourceOptions& options)
    : zarr_path_(std::move(zarr_path)), gdal_name_(gdal_store_name(zarr_path_)) {
  refuse_special_files();
  auto listing = open_handle();
  const auto names = list_variables(*listing);
  // Arrays the store declares but GDAL skipped (an unknown codec, a zero chunk, a bad fill
  // value, metadata that is not JSON): refused with GDAL's reason, not reported as absent.
  const auto refused = skipped_arrays(*listing);
  auto refuse = [&](const std::string& name) {
    std::string why;
    for (const auto& m : listing->failures) {
      // This message would contradict the refusal, since the array does exist but GDAL skipped it.
      if (m == "Array " + name + " does not exist") continue;
      why += (why.empty() ? "" : "; ") + m;
    }
    throw ValueError("Variable " + py_quote(name) + " of Zarr store " + redact_uri(zarr_path_) +
                     " cannot be opened: GDAL refuses its metadata (" +
                     (why.empty() ? std::string("no reason given") : why) +
                     "); rewrite the variable with a supported codec and valid metadata");
  };
  if (options.variable) {
    if (std::find(names.begin(), names.end(), *options.variable) == names.end()) {
      if (std::find(refused.begin(), refused.end(), *options.variable) != refused.end()) {
        refuse(*options.variable);
      }
      throw KeyError("Variable " + py_quote(*options.variable) +
                     " not in Zarr store; available: " + quoted_list(names));
    }
    variable_ = *options.variable;
  } else if (!refused.empty()) {
    refuse(refused.front());
  } else if (names.size() == 1) {
    variable_ = names[0];
  } else {
    throw ValueError("Zarr store contains " + std::to_string(names.size()) + " data variables " +
                     quoted_list(names) + "; specify zarr_variable in the config.");
  }

  // The listing handle was opened without a variable and has no array, so it is closed and a new
  // one opened now that variable_ is set.
  listing.reset();
  auto h = open_handle();
  QuietGdal quiet;
  GDALMDArray& arr = *h->arr;
  const auto dims = arr.GetDimensions();
  // GDAL reads a negative extent as a huge unsigned one; either is refused before any size
  // is derived from it.
  std::string shape;
  bool shape_ok = true;
  for (const auto& d : dims) {
    // The cast turns a wrapped extent back into its negative form: 2^64 - 5 becomes -5, which
    // fails the n >= 0 test and is legible in the message.
    const auto n = static_cast<int64_t>(d->GetSize());
    shape += (shape.empty() ? "" : ", ") + std::to_string(n);
    shape_ok = shape_ok && n >= 0 && n <= encoder::kMaxCubeExtent;
  }
  if (!shape_ok) {
    std::string why;
    for (const auto& m : h->warnings) why += "; GDAL: " + m;
    throw ValueError("Variable " + py_quote(variable_) + " of Zarr store " +
                     redact_uri(zarr_path_) + " has shape (" + shape +
                     "); every extent must lie in 0.." + std::to_string(encoder::kMaxCubeExtent) +
                     why);
  }
  // Only the time axis is identified by name; rows and columns are taken by position.
  if (dims.size() != 3 || dims[0]->GetName() != "time") {
    // GDAL drops a dimension name whose coordinate's length disagrees, and says so.
    std::string why;
    for (const auto& m : h->warnings) why += "; GDAL: " + m;
    throw ValueError("Variable " + py_quote(variable_) +
                     " must have three dimensions (time, rows, columns)" + why);
  }
  h_ = static_cast<int64_t>(dims[1]->GetSize());
  w_ = static_cast<int64_t>(dims[2]->GetSize());
  const auto block = arr.GetBlockSize();
  // GDAL reports 0 when the block size is unknown. chunk_t_ is later used as a divisor, so it must
  // be at least 1.
  chunk_t_ = std::max<int64_t>(1, block.empty() ? 1 : static_cast<int64_t>(block[0]));

  auto time = h->root->OpenMDArray("time");
  if (!time) throw KeyError("Variable " + py_quote(variable_) + " has no time coordinate");
  const auto all_times = decode_times(*time, zarr_path_);
  // The binary searches below need sorted times. Without a start or end no search is made, so an
  // unsorted axis is accepted.
  if (!std::is_sorted(all_times.begin(), all_times.end()) && (options.start || options.end)) {
    throw ValueError("the time coordinate of " + zarr_path_ +
                     " is not in ascending order; a time range cannot be cut");
  }
  auto first = all_times.begin(), last = all_times.end();
  if (options.start) first = std::lower_bound(all_times.begin(), all_times.end(), options.start->at);
  // The range is half-open: with daily frames from 1 to 5 January, start 2 and end 4 select the
  // frames of 2 and 3 January and base_ becomes 1. Searching from `first` keeps last from falling
  // before it, so an end earlier than the start comes out as an empty range.
  if (options.end) last = std::lower_bound(first, all_times.end(), options.end->at);
  if (first >= last) {
    throw ValueError("Empty time slice for variable " + py_quote(variable_) + " between " +
                     (options.start ? options.start->text : "None") + " and " +
                     (options.end ? options.end->text : "None"));
  }
  base_ = first - all_times.begin();
  times_.assign(first, last);
  // Times are normalised against the requested bounds where given, not against the frames found:
  // with start 1 January and a first frame on 3 January, that frame does not sit at the start of
  // the scale.
  global_start_ = options.start ? options.start->at : floor<seconds>(times_.front());
  global_end_ = options.end ? options.end->at : floor<seconds>(times_.back());

  // xarray's decoding: fill values mask first (integers widen to float32 up to 16 bits, to
  // float64 beyond), then CF scaling (float32 unless the values or an offset need float64).
  const GDALDataType raw = arr.GetDataType().GetNumericDataType();
  raw_type_ = raw;
  // NaN fills are left out because == could never match them, and such values are already NaN once
  // read.
  if (auto fv = raw_fill(arr); fv && !std::isnan(*fv)) fills_.push_back(*fv);
  if (auto mv = arr.GetAttribute("missing_value")) {
    for (double v : mv->ReadAsDoubleArray()) {
      if (!std::isnan(v)) fills_.push_back(v);
    }
  }
  bool has_scale = false, has_offset = false;
  const double s = arr.GetScale(&has_scale);
  const double o = arr.GetOffset(&has_offset);
  if (has_scale) cf_scale_ = s;
  if (has_offset) cf_offset_ = o;
  cf_scaled_ = has_scale || has_offset;
  // Type after masking (t1) and after scaling (t2), as xarray picks them.
  enum Kind { kInt, kF32, kF64 };
  const bool small_int = is_integer_type(raw) && GDALGetDataTypeSizeBytes(raw) <= 2;
  const Kind t0 = is_integer_type(raw) ? kInt : (raw == GDT_Float64 ? kF64 : kF32);
  const bool masked = !fills_.empty();
  const Kind t1 = !masked || t0 != kInt ? t0 : (small_int ? kF32 : kF64);
  const Kind t2 = t1 == kF32 || (t1 == kInt && small_int && !has_offset) ? kF32 : kF64;
  // wide_ chooses float64 decoding. An int16 array with a fill and a scale gives t1 = t2 = kF32
  // and stays narrow; an int32 array with a fill gives t1 = kF64 and is wide; a uint16 array
  // without a fill but with an offset is wide through t2. A float64 array with neither fill nor
  // scaling is read straight into float32.
  wide_ = (masked && t1 == kF64) || (cf_scaled_ && t2 == kF64);

  // This is the factor reported in the metadata. decode_frames uses cf_scale_, and an explicit
  // factor affects pixels only through extra_scale_.
  scale_factor_ = options.scale_factor ? *options.scale_factor : cf_scale_.value_or(1.0);
  add_offset_ = cf_offset_.value_or(0.0);
  // The store's own scaling is applied in decoding; an explicit factor only scales raw stores.
  extra_scale_ = (!cf_scaled_ && options.scale_factor) ? *options.scale_factor : 1.0;
  valid_range_ = options.valid_range;
  give_back(std::move(h));
}

// Defined here, where Handle is complete, because destroying the pooled unique_ptrs needs the full
// type.
ZarrStreamingSource::~ZarrStreamingSource() = default;

// Describes the selected range and its grid. A missing longitude or latitude raises KeyError and
// an empty one IndexError. The handle goes back as soon as the store has been read, and the rest
// uses fields fixed by the constructor.
Json ZarrStreamingSource::build_meta_info() const {
  auto h = checkout();
  auto coord = [&](const char* name) {
    auto a = h->root->OpenMDArray(name);
    if (!a) {
      throw KeyError("No coordinate named " + py_quote(name) + " in variable " +
                     py_quote(variable_));
    }
    const size_t n = static_cast<size_t>(a->GetDimensions()[0]->GetSize());
    std::vector<double> v(n);
    const GUInt64 start = 0;
    if (n > 0 && !a->Read(&start, &n, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64),
                          v.data())) {
      throw OSError(gdal_message(std::string("cannot read ") + name + " of " + zarr_path_));
    }
    return v;
  };
  const auto lon = coord("longitude");
  const auto lat = coord("latitude");
  if (lon.empty() || lat.empty()) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
  const std::string units = h->arr->GetUnit();
  const std::string long_name = text_attribute(*h->arr, "long_name").value_or("");
  give_back(std::move(h));

  Json out = Json::object();
  Json stamps = Json::array(), norms = Json::array();
  for (const auto& t : times_) {
    stamps.push_back(timestamp_text(t));
    norms.push_back(format::normalize_time(t, global_start_, global_end_));
  }
  // The grid is taken as evenly spaced, so the first two coordinates give the pixel size; a single
  // coordinate has no neighbour and gets 0.25.
  const double px = lon.size() >= 2 ? std::abs(lon[1] - lon[0]) : 0.25;
  const double py = lat.size() >= 2 ? std::abs(lat[0] - lat[1]) : 0.25;
  // Coordinates mark pixel centres while the transform starts at a corner, hence the half-pixel
  // shifts. Longitudes 10, 10.25 and latitudes 50, 49.75 give (0.25, 0, 9.875, 0, -0.25, 50.125).
  const Json transform = {px, 0.0, lon[0] - px / 2, 0.0, -py, lat[0] + py / 2};
  out["timestamps"] = std::move(stamps);
  out["t_norms"] = std::move(norms);
  out["crs"] = kWgs84Wkt;
  out["transform"] = transform;
  out["trans_matrix"] = transform;
  out["width"] = w_;
  out["height"] = h_;
  out["n_bands"] = 1;
  // The order is west, south, east, north; the formula expects rows to run from north to south and
  // columns from west to east.
  out["bounds"] = {lon[0] - px / 2, lat.back() - py / 2, lon.back() + px / 2, lat[0] + py / 2};
  out["scale_factor"] = scale_factor_;
  out["source_units"] = units;
  out["source_long_name"] = long_name;
  out["source_variable"] = variable_;
  out["source_zarr_path"] = redact_uri(zarr_path_);
  return out;
}

// Reads frames [first, first + count) of the range and decodes them into physical float32.
void ZarrStreamingSource::decode_frames(Handle& h, int64_t first, int64_t count,
                                        float* dst) const {
  QuietGdal quiet;
  const size_t n = static_cast<size_t>(count * h_ * w_);
  const GUInt64 start[3] = {static_cast<GUInt64>(base_ + first), 0, 0};
  const size_t cnt[3] = {static_cast<size_t>(count), static_cast<size_t>(h_),
                         static_cast<size_t>(w_)};
  auto fail = [&] { throw OSError(gdal_message("cannot read " + variable_ + " of " + zarr_path_)); };
  if (!wide_) {
    if (!h.arr->Read(start, cnt, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32), dst)) {
      fail();
    }
    if (!fills_.empty()) {
      // The data have been rounded to float32, so the fills are rounded the same way; otherwise a
      // fill such as 0.1 would not compare equal.
      std::vector<float> f(fills_.begin(), fills_.end());
      for (size_t i = 0; i < n; ++i) {
        for (float fv : f) {
          if (dst[i] == fv) dst[i] = std::nanf("");
        }
      }
    }
    if (cf_scale_) {
      const float s = static_cast<float>(*cf_scale_);
      for (size_t i = 0; i < n; ++i) dst[i] *= s;
    }
    if (cf_offset_) {
      const float o = static_cast<float>(*cf_offset_);
      for (size_t i = 0; i < n; ++i) dst[i] += o;
    }
    return;
  }
  // The wide path computes in double and rounds once at the end, which keeps integers that float32
  // cannot hold, such as 16777217, exact until after the offset.
  std::vector<double> wide(n);
  if (!h.arr->Read(start, cnt, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64),
                   wide.data())) {
    fail();
  }
  for (size_t i = 0; i < n; ++i) {
    double v = wide[i];
    for (double fv : fills_) {
      if (v == fv) v = std::nan("");
    }
    if (cf_scale_) v *= *cf_scale_;
    if (cf_offset_) v += *cf_offset_;
    dst[i] = static_cast<float>(v);
  }
}

// Counts the output plus the buffers of the largest run. For 10 frames of 100 x 200 at 2 bytes per
// value with 4 frames per chunk, the output takes 400000 bytes and the working part 4 * 20000 * 4
// = 320000, or 960000 when wide.
void ZarrStreamingSource::require_memory_for_read(size_t frames,
                                                  uint64_t out_bytes_per_value) const {
  const uint64_t frame = static_cast<uint64_t>(h_ * w_);
  // A run of frames within one time chunk is decoded at once, through float32 (and float64
  // for stores decoded wide).
  const uint64_t run = std::min<uint64_t>(frames, static_cast<uint64_t>(chunk_t_));
  const uint64_t working = run * frame * (sizeof(float) + (wide_ ? sizeof(double) : 0));
  require_memory(fmt::format("reading {} frame(s) of {} x {} of variable {} of Zarr store {}",
                             frames, h_, w_, py_quote(variable_), redact_uri(zarr_path_)),
                 static_cast<uint64_t>(frames) * frame * out_bytes_per_value + working,
                 "read fewer frames per call");
}

// Fills out with one normalised frame per position, in the caller's order; positions may repeat
// and need not be sorted. They are checked before anything is written, and out must hold
// positions.size() frames of the given type. A read that fails midway leaves the earlier runs
// written.
void ZarrStreamingSource::read_timesteps_into(std::span<const int64_t> positions, FrameType type,
                                              void* out) const {
  const int64_t n = n_timesteps();
  for (int64_t p : positions) {
    if (p < 0 || p >= n) {
      throw IndexError("time_indices out of range [0, " + std::to_string(n) + ")");
    }
  }
  if (!valid_range_) {
    throw ValueError(
        "read_timesteps requires valid_range to be set (used as normalisation endpoints to "
        "keep values within fp16 range).");
  }
  const size_t frame = static_cast<size_t>(h_ * w_);
  if (positions.empty() || frame == 0) return;

  const auto [vmin, vmax] = *valid_range_;
  const float lo = static_cast<float>(vmin), hi = static_cast<float>(vmax);
  // The small addend keeps the divisor from being zero when both ends of the range are equal.
  const float denom = static_cast<float>((vmax - vmin) + 1e-6);
  const float extra = static_cast<float>(extra_scale_);
  const bool rescale = extra_scale_ != 1.0;
  auto normalise = [&](float* v, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      // The extra factor comes before the clamp, so valid_range is in scaled units. With a range
      // of 0 to 10, an input of 12 is clamped to 10 and ends up at about 1. NaN fails both
      // comparisons and passes through as NaN.
      float x = rescale ? v[i] * extra : v[i];
      x = x < lo ? lo : x;
      x = x > hi ? hi : x;
      v[i] = (x - lo) / denom;
    }
  };

  // Output slots wanting each position, then the positions in store order, cut into runs of
  // consecutive frames that stay inside one time chunk: each chunk is decoded once per call.
  std::vector<std::pair<int64_t, size_t>> wanted;
  wanted.reserve(positions.size());
  // Positions {5, 3, 4, 4} sort to (3,1), (4,2), (4,3), (5,0). Within one chunk that is a single
  // run of three frames, and frame 4 is copied to slots 2 and 3.
  for (size_t k = 0; k < positions.size(); ++k) wanted.emplace_back(positions[k], k);
  std::sort(wanted.begin(), wanted.end());

  auto h = checkout();
  std::vector<float> work;
  size_t i = 0;
  while (i < wanted.size()) {
    // A run: distinct consecutive positions within one chunk of the store.
    const int64_t first = wanted[i].first;
    // Chunk borders lie at multiples of chunk_t_ in store indices, so base_ is added for the
    // division and removed again. With base_ 5, chunk_t_ 4 and first 0 this gives (5 / 4 + 1) * 4
    // - 5 = 3, so the run may cover positions 0 to 2.
    const int64_t chunk_end = ((base_ + first) / chunk_t_ + 1) * chunk_t_ - base_;
    size_t j = i;
    int64_t last = first;
    bool in_order = true;  // the slots follow the positions one to one, consecutively
    while (j < wanted.size() && wanted[j].first < chunk_end &&
           (wanted[j].first == last || wanted[j].first == last + 1)) {
      // A repeated position or a jump in the slots means that the decoded block does not have the
      // layout of the output.
      if (j > i && (wanted[j].first == last || wanted[j].second != wanted[j - 1].second + 1)) {
        in_order = false;
      }
      last = wanted[j].first;
      ++j;
    }
    const int64_t count = last - first + 1;
    float* dst = nullptr;
    if (type == FrameType::kFloat32 && in_order) {
      // In-order float32 runs are decoded straight into the caller's buffer, which saves the
      // working buffer and a copy.
      dst = static_cast<float*>(out) + wanted[i].second * frame;
    } else {
      work.resize(static_cast<size_t>(count) * frame);
      dst = work.data();
    }
    decode_frames(*h, first, count, dst);
    normalise(dst, static_cast<size_t>(count) * frame);
    if (dst == work.data()) {
      for (size_t k = i; k < j; ++k) {
        // Indexing by position rather than by k lets duplicates share one decoded frame.
        const float* src = dst + static_cast<size_t>(wanted[k].first - first) * frame;
        const size_t slot = wanted[k].second * frame;
        switch (type) {
          case FrameType::kFloat32:
            std::copy_n(src, frame, static_cast<float*>(out) + slot);
            break;
          case FrameType::kFloat64:
            std::copy_n(src, frame, static_cast<double*>(out) + slot);
            break;
          case FrameType::kFloat16:
            floats_to_halves({src, frame}, {static_cast<uint16_t*>(out) + slot, frame});
            break;
        }
      }
    }
    i = j;
  }
  give_back(std::move(h));
}

}  // namespace zema::io
