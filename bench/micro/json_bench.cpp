// JSON reading and writing on the relay's merge path (read a backend reply into a generic object,
// write it back), beside nlohmann::json parsing and dumping the same text; and reading a request.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "customTypes/Json.hpp"
#include "support/json/Tree.hpp"

namespace {

namespace json = platform::json;

// A deterministic mixed object: nested objects and lists, integers and fractions, strings with
// escapes and non-ASCII text, booleans and nulls.
std::string MakeDocument(std::size_t targetBytes) {
  // The generator starts from the same seed on each call, so the document does not change between
  // runs. Shifting by 33 keeps the upper 31 bits, because the low bits of such a generator repeat
  // after short periods; the results lie between 0 and 2147483647.
  std::uint64_t seed = 42;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  // These words are already in the form they have inside a JSON string and are pasted in without
  // escaping. A new entry must therefore bring its own backslashes, as "line\\nbreak" does, which
  // puts a backslash and an n into the document.
  static const char* const words[] = {
      "status",           "unit",           "temperature", "caf\\u00e9",  "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "line\\nbreak",     "\\\"quoted\\\"", "tab\\there",  "<b>bold</b>", "r\xC3\xA9sum\xC3\xA9",
      "path\\/to\\/file", "\\ud83d\\ude00",
  };
  auto text = [&] {
    std::string s = "\"";
    const int n = 1 + next() % 6;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[next() % std::size(words)];
    }
    return s + "\"";
  };
  std::string out = "{";
  // The size is looked at only between sections, so the text ends with a whole section and runs
  // somewhat past the target.
  for (int section = 0; out.size() < targetBytes; ++section) {
    if (section) out += ',';
    out += "\"section" + std::to_string(section) + "\":[";
    for (int i = 0; i < 40; ++i) {
      if (i) out += ',';
      // The x value becomes an int before 1000 is taken off: a remainder of 5 gives -995, where
      // unsigned arithmetic would wrap round to 4294966301.
      out += "{\"id\":" + std::to_string(next()) + ",\"name\":" + text() +
             ",\"score\":" + std::to_string(next() % 100000) + "." + std::to_string(next() % 1000) + ",\"ratio\":-" +
             std::to_string(next() % 10) + "." + std::to_string(next()) + "e-" + std::to_string(next() % 12) +
             ",\"active\":" + (next() % 2 ? "true" : "false") + ",\"tags\":[" + text() + "," + text() +
             "],\"extra\":null,\"position\":{\"x\":" + std::to_string(static_cast<int>(next() % 2000) - 1000) +
             ",\"y\":" + std::to_string(next() % 1000) + ".25,\"label\":" + text() + "}}";
    }
    out += "]";
  }
  return out + "}";
}

// Built on the first call and then shared by reference. The call is an argument of the benchmark
// function, so the building is over before that function's timed loop starts.
const std::string& Large() {
  static const std::string doc = MakeDocument(10 << 20);
  return doc;
}

const std::string& Small() {
  static const std::string doc =
      R"({"status":"ok","code":200,"unit":{"name":"pump 7","temp":21.5,"limits":[-10,85.25],"on":true},)"
      R"("note":"caf\u00e9 <ready> \"now\"","id":1234567,"tags":["a","b"],"extra":null})";
  return doc;
}

// The object and the output live inside the loop, so freeing them is part of the measured time.
// The document must be one that ReadObject accepts, because the optional is used without a test.
void ReadWriteOurs(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    std::optional<json::Object> object;
    json::ReadObject(doc, object);
    (*object)["controller"] = json::Value("status");
    std::string out = json::WriteObject(*object);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input once per pass although it is both read and written, so the rates compare only
  // between benchmarks that do the same job.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The relay's own merge path: the reply read straight into its written form, one member set.
void ReadWrittenOurs(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    std::optional<json::WrittenObject> object;
    json::ReadWritten(doc, object);
    // Join is given the value as JSON text, hence the inner quotes, where the generic object above
    // takes a plain string.
    std::string out = object->Join("controller", "\"status\"");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void ReadWriteNlohmann(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    nlohmann::json object = nlohmann::json::parse(doc);
    // The same member and value as in the two functions above, to keep the work comparable.
    object["controller"] = "status";
    std::string out = object.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Reading alone, though the time still includes destroying the object at the end of each pass.
void ReadOurs(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    std::optional<json::Object> object;
    json::ReadObject(doc, object);
    benchmark::DoNotOptimize(object->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void ReadNlohmann(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    nlohmann::json object = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(object.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void WriteOurs(benchmark::State& state, const std::string& doc) {
  // Parsed once outside the loop, so only the writing is timed.
  std::optional<json::Object> object;
  json::ReadObject(doc, object);
  for (auto _ : state) {
    std::string out = json::WriteObject(*object);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void WriteNlohmann(benchmark::State& state, const std::string& doc) {
  const nlohmann::json object = nlohmann::json::parse(doc);
  for (auto _ : state) {
    std::string out = object.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void CheckOurs(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(json::CheckObject(doc).has_value());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// accept checks the syntax without building a value and returns false on bad text instead of
// throwing.
void CheckNlohmann(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::accept(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// The data member is a string that itself holds JSON. Reading the request undoes one layer of
// escapes, so {\"mode\":\"auto\" becomes {"mode":"auto", and the inner text is not parsed any
// further.
const std::string kRequest =
    R"({"method":"post","controller":"device/settings","data":"{\"mode\":\"auto\",\"level\":3,\"name\":\"caf\u00e9\"}"})";

void IncomeMessageOurs(benchmark::State& state) {
  for (auto _ : state) {
    customTypes::IncomeMessage m;
    customTypes::Read(kRequest, m);
    benchmark::DoNotOptimize(m.Data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
}

// Goes through a generic object and then copies three members out of it; value() gives the empty
// string for a member that is absent.
void IncomeMessageNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    customTypes::IncomeMessage m;
    const nlohmann::json j = nlohmann::json::parse(kRequest);
    m.Method = j.value("method", "");
    m.Controller = j.value("controller", "");
    m.Data = j.value("data", "");
    benchmark::DoNotOptimize(m.Data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
}

// The second argument is just a label in the benchmark's name: 10MB stands for a text of at least
// 10485760 bytes. The large runs report milliseconds, the small ones keep the library's default
// unit.
BENCHMARK_CAPTURE(ReadWriteOurs, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadWriteNlohmann, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadWrittenOurs, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadWriteOurs, 200B, Small());
BENCHMARK_CAPTURE(ReadWrittenOurs, 200B, Small());
BENCHMARK_CAPTURE(ReadWriteNlohmann, 200B, Small());
BENCHMARK_CAPTURE(ReadOurs, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadNlohmann, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteOurs, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteNlohmann, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CheckOurs, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CheckNlohmann, 10MB, Large())->Unit(benchmark::kMillisecond);
BENCHMARK(IncomeMessageOurs);
BENCHMARK(IncomeMessageNlohmann);

}  // namespace

// Steady state of a long-running process: freed memory is kept for reuse instead of going back to
// the system after every 10 MB text, so each run measures the work itself rather than the cost of
// first touching fresh pages (which this otherwise charges to whichever benchmark comes first).
int main(int argc, char** argv) {
  // These settings act on later allocations, so they come before the runs. mallopt takes an int:
  // 512 << 20 is 536870912 and fits, but 2048 << 20 would not.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is a mistake, and the
  // program stops before spending time on a run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
