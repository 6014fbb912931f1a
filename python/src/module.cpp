// bqsim._core: the host, model and report libraries of the command line, for
// the Python package in ../bqsim. The interpreter lock is released while the
// host thread works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bqsim/driven_block.hpp"
#include "bqsim/error.hpp"
#include "bqsim/library_cache.hpp"
#include "host_thread.hpp"
#include "interrupt.hpp"
#include "model_run.hpp"
#include "toml_value.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace bqpy {

namespace {

// The process's host: its one thread and the libraries it keeps loaded.
class Host {
 public:
  explicit Host(fs::path builtinBlocks) {
    setup_.builtinBlocks = std::move(builtinBlocks);
    // The loader holds this host's address, which is one reason a Host can't be copied. It runs
    // inside the jobs that build models, hence on the host thread, where libraries_ may be used.
    setup_.loadLibrary = [this](const fs::path& file) { return libraries_.load(file); };
  }
  // After forsake() there is no thread to call, so the cache is not cleared by a job. Otherwise
  // the job ends before any member goes, and thread_, declared first, is destroyed last.
  ~Host() {
    // The libraries are unloaded on the thread that loaded them.
    if (thread_) thread_->call([this] { libraries_.clear(); });
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::vector<std::string> check(const ModelSource& source) {
    std::vector<std::string> header;
    // Declared after the result, so the lock is taken again on leaving, whether by return or by an
    // exception the job threw. The job may write to locals by reference because call() returns
    // only once it has ended.
    const py::gil_scoped_release unlocked;
    call([&] { header = checkModel(source, setup_); });
    return header;
  }

  std::unique_ptr<RunLog> run(const ModelSource& source, std::optional<double> stop, bool log,
                              bool catchInterrupt) {
    std::unique_ptr<RunLog> result;
    bool interrupted = false;
    {
      // The order of these locals matters: on leaving the block the interpreter lock is taken back
      // first, and then the earlier SIGINT handler is restored. The handler is in place before the
      // job is queued, so a Ctrl-C during the wait for another job counts too.
      const InterruptScope scope(catchInterrupt);
      // A run that does not take Ctrl-C reads a flag that nothing sets.
      const std::atomic<bool> never{false};
      const std::atomic<bool>& stopFlag = catchInterrupt ? stopRequested() : never;
      const py::gil_scoped_release unlocked;
      try {
        call([&] { result = runModel(source, setup_, stop, log, stopFlag); });
      } catch (const RunInterrupted&) {
        // Only noted here, since the interpreter lock is still released and a Python error can't
        // be raised without it.
        interrupted = true;
      }
    }
    if (interrupted) {
      // The interpreter lock is held again by now. error_already_set picks up the error that was
      // just set, so the two lines belong together in this order.
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      throw py::error_already_set();
    }
    return result;
  }

  // One block over the rows of `inputs`, as bqsim drive runs it over CSV
  // rows; the outputs' rows, each the time and then the output elements.
  std::vector<double> drive(
      const std::string& name, const std::vector<std::vector<double>>& params,
      const std::vector<fs::path>& folders,
      const py::array_t<double, py::array::c_style | py::array::forcecast>& in,
      std::vector<std::string>& header) {
    if (in.ndim() != 2) throw py::value_error("drive: inputs must be a 2-D array, a row per hit");
    const auto rows = static_cast<std::size_t>(in.shape(0));
    const auto columns = static_cast<std::size_t>(in.shape(1));
    // Shape and pointer are read while the interpreter lock is held; the job then touches plain
    // memory only. The array type forces contiguous rows of doubles, converting the input if need
    // be, which the index arithmetic in the job relies on.
    const double* values = in.data();
    std::vector<double> results;
    const py::gil_scoped_release unlocked;
    call([&] {
      std::vector<bqsim::MxArrayPtr> parameters;
      for (const auto& p : params) parameters.push_back(bqsim::makeRealRow(p));
      const auto path = bqsim::blockSearchPath(folders, {}, setup_.builtinBlocks);
      // Used directly, without a lock on the cache, because this code already runs as a job on the
      // host thread.
      auto library = libraries_.load(bqsim::findBlockLibrary(name, path));
      bqsim::DrivenBlock block(std::move(library), name, std::move(parameters), {});
      // Must precede the run: the reader below finds element i of row k at k * columns + i, so
      // with 3 columns row 2, element 1 is values[7]. A block with more inputs than columns would
      // read on into the next row, and past the buffer at the last one.
      if (columns != block.inputWidth()) {
        throw bqsim::Error(fmt::format(
            "inputs: {} columns, {} takes {} (one column per input element, in port order)",
            columns, name, block.inputWidth()));
      }
      block.requireDiscrete();
      header = block.header();
      results =
          block.run(rows, [&](std::size_t k, std::size_t i) { return values[k * columns + i]; });
    });
    return results;
  }

  void clear() {
    const py::gil_scoped_release unlocked;
    call([this] { libraries_.clear(); });
  }

  // In a forked child, where the host thread is gone: the thread's record is
  // left as it is, never joined, and this host takes no more calls.
  void forsake() { static_cast<void>(thread_.release()); }

  // Even this count goes through a job, as the cache belongs to the host thread, so it waits until
  // a run in progress has ended.
  std::size_t loaded() {
    std::size_t count = 0;
    const py::gil_scoped_release unlocked;
    call([&] { count = libraries_.size(); });
    return count;
  }

 private:
  // Callers release the interpreter lock first: the wait may last a whole run, and other Python
  // threads go on meanwhile. The logic_error reaches Python as a RuntimeError.
  void call(const std::function<void()>& job) {
    if (!thread_) throw std::logic_error("this host was left behind by a fork");
    thread_->call(job);
  }

  // Every call is made through it; call() refuses once it is forsaken.
  std::unique_ptr<HostThread> thread_ = std::make_unique<HostThread>();
  bqsim::LibraryCache libraries_;  // used on the host thread only
  HostSetup setup_;
};

ModelSource sourceOf(const fs::path& file, std::optional<std::string> text,
                     std::vector<std::string> overrides, std::vector<fs::path> folders) {
  return ModelSource{file, std::move(text), std::move(overrides), std::move(folders)};
}

}  // namespace

}  // namespace bqpy

PYBIND11_MODULE(_core, m) {
  using namespace bqpy;
  m.doc() = "The simulation host of bqsim; use the bqsim package, not this module.";

  // Static because the translator below is a plain function pointer and can capture nothing. Both
  // of the other exceptions have Error as their Python base, so catching Error catches them as
  // well.
  static py::exception<bqsim::Error> error(m, "Error");
  static py::exception<bqsim::Error> modelError(m, "ModelError", error.ptr());
  static py::exception<bqsim::BlockError> blockError(m, "BlockError", error.ptr());
  // The clauses are tried in order, so the narrower BlockError stays first; a bqsim::Error it does
  // not take becomes ModelError. Any other exception leaves the lambda, and pybind11 offers it to
  // its other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const bqsim::BlockError& e) {
      PyErr_SetString(blockError.ptr(), e.what());
    } catch (const bqsim::Error& e) {
      PyErr_SetString(modelError.ptr(), e.what());
    }
  });

  // The unique_ptr from Host::run becomes this object's holder, so the log passes to Python
  // without a copy.
  py::class_<RunLog>(m, "Log")
      .def_readonly("header", &RunLog::header)
      .def_readonly("rows", &RunLog::rows)
      .def_readonly("summary_json", &RunLog::summaryJson)
      .def(
          "column",
          [](py::object self, std::size_t c) {
            RunLog& log = self.cast<RunLog&>();
            // The second test covers a run made without a log, which has column names but no data,
            // and a log of zero rows.
            if (c >= log.header.size() || log.data.empty()) {
              throw py::index_error("no such column");
            }
            // A view of the host's buffer, which the log object keeps alive.
            const double* first = log.data.empty() ? nullptr : log.data.data() + c * log.rows;
            // With 1000 rows, column 2 is the 1000 doubles from data[2000]. Passing self as the
            // base is what makes this a view; without a base pybind11 would copy the data.
            return py::array_t<double>({log.rows}, {sizeof(double)}, first, self);
          },
          "Column c of the log as a numpy array viewing the log's own memory.");

  py::class_<Host>(m, "Host")
      .def(py::init<fs::path>(), py::arg("builtin_blocks"))
      .def(
          "check",
          [](Host& host, const fs::path& file, std::optional<std::string> text,
             std::vector<std::string> overrides, std::vector<fs::path> folders) {
            return host.check(
                sourceOf(file, std::move(text), std::move(overrides), std::move(folders)));
          },
          py::arg("file"), py::arg("text"), py::arg("overrides"), py::arg("folders"))
      .def(
          "run",
          [](Host& host, const fs::path& file, std::optional<std::string> text,
             std::vector<std::string> overrides, std::vector<fs::path> folders,
             std::optional<double> stop, bool log, bool catchInterrupt) {
            return host.run(
                sourceOf(file, std::move(text), std::move(overrides), std::move(folders)), stop,
                log, catchInterrupt);
          },
          py::arg("file"), py::arg("text"), py::arg("overrides"), py::arg("folders"),
          py::arg("stop"), py::arg("log"), py::arg("catch_interrupt"))
      .def(
          "drive",
          [](Host& host, const std::string& name, const std::vector<std::vector<double>>& params,
             const std::vector<fs::path>& folders,
             const py::array_t<double, py::array::c_style | py::array::forcecast>& inputs) {
            std::vector<std::string> header;
            // On the heap, so that the buffer can outlive this call and be handed to the capsule.
            auto results = std::make_unique<std::vector<double>>(
                host.drive(name, params, folders, inputs, header));
            // The outputs without the time column, viewing the results, which
            // the capsule owns.
            const std::size_t width = header.size();
            const std::size_t rows = results->size() / width;
            // Starts one past the first time value. For 2 outputs the width is 3: row 0 is at
            // indices 1 and 2, row 1 at 4 and 5, with strides of 24 and 8 bytes.
            const double* first = results->empty() ? nullptr : results->data() + 1;
            py::capsule owner(results.get(),
                              [](void* p) { delete static_cast<std::vector<double>*>(p); });
            // Given up only once the capsule exists: had making it thrown, the unique_ptr would
            // still free the results.
            results.release();
            const auto stride = static_cast<py::ssize_t>(sizeof(double));
            py::array_t<double> outputs(
                {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(width - 1)},
                {static_cast<py::ssize_t>(width) * stride, stride}, first, owner);
            // Drops the time's name, so that the names match the array's columns one for one. The
            // width above had to count it.
            header.erase(header.begin());
            return py::make_tuple(outputs, header);
          },
          py::arg("name"), py::arg("parameters"), py::arg("folders"), py::arg("inputs"))
      .def("clear", &Host::clear)
      .def("forsake", &Host::forsake)
      .def("loaded", &Host::loaded);

  m.def("model_text", &modelText, py::arg("model"));
  m.def("value_text", &valueText, py::arg("value"));
}
