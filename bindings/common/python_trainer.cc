// A Python stand-in for an engine trainer class as a core DeviceTrainer. Every call takes the
// GIL and goes through py_device_call; the stand-in is asked by name at every use (so a test
// may patch an attribute of a live instance), optional attributes absent count as not
// offered, and answers are converted as Python would: int(), float(), str(), truth.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "bindings/common/call_arrays.h"
#include "bindings/common/device.h"
#include "bindings/common/python_devices.h"
#include "bindings/common/standin_calls.h"
#include "zema/engine/step_profile.h"

namespace zema::pyb {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Targets row by row beside coords.
py::object targets_of(std::span<const float> targets, std::span<const float> coords) {
  // 12 coordinate floats are 4 rows, so 8 targets become a (4, 2) array. With no rows the column
  // count is 0, which avoids a division by zero.
  const auto rows = static_cast<py::ssize_t>(coords.size() / 3);
  const py::ssize_t cols = rows > 0 ? static_cast<py::ssize_t>(targets.size()) / rows : 0;
  return array_of(targets, {rows, cols});
}

// The stand-in's answer as float32 values.
std::vector<float> float_values(py::handle answer) {
  // The cast takes any numeric dtype or nested sequence that numpy can turn into float32, and
  // makes it C-contiguous, so the flat copy below reads the values row by row whatever their shape
  // was.
  FloatArray a(py::reinterpret_borrow<py::object>(answer));
  return {a.data(), a.data() + a.size()};
}

// None is how a streaming step says that it did not read the loss back; it becomes an empty
// optional, not a number.
std::optional<double> loss_or_none(const py::object& answer) {
  if (answer.is_none()) return std::nullopt;
  return py_float(answer);
}

// The items of an answer, at most `at_most` (one more than expected tells "too many").
std::vector<py::object> items_of(py::handle answer, size_t at_most) {
  std::vector<py::object> items;
  // The count is tested after the next item is fetched, so an iterator is advanced one item past
  // `at_most` before the loop stops. An endless generator still ends here.
  for (py::handle item : answer) {
    if (items.size() == at_most) break;
    // The loop's handle does not own the item, so a reference is taken to keep it alive after the
    // iterator moves on.
    items.push_back(py::reinterpret_borrow<py::object>(item));
  }
  return items;
}

class PythonTrainer final : public engine::DeviceTrainer {
  template <class F>
  decltype(auto) call(F&& f) const {
    // Declared before the call so that it is destroyed last: the Python temporaries made inside
    // `f` drop their references while the GIL is still held.
    py::gil_scoped_acquire gil;
    return py_device_call(std::forward<F>(f));
  }

 public:
  explicit PythonTrainer(py::object instance) : obj_(std::move(instance)) {}

  // Hands out the held object without taking the GIL, so a caller that copies it, and so changes
  // its reference count, must hold the GIL.
  const py::object& object() const { return *obj_; }

  int64_t output_dim() const override {
    return call([&] { return py_int(obj_->attr("output_dim")); });
  }
  int64_t weight_count() const override {
    return call([&] { return py_int(obj_->attr("weight_count")); });
  }
  int64_t step() const override {
    return call([&] { return py_int(obj_->attr("step")); });
  }
  bool offers(std::string_view operation) const override {
    // The bool tells whether an object was found, not whether it is true: an attribute set to
    // False or 0 is still offered, while one set to None is not.
    return call([&] { return static_cast<bool>(offered(*obj_, operation)); });
  }
  std::optional<std::string> text_capability(std::string_view name) const override {
    return call([&]() -> std::optional<std::string> {
      // attr_or_null is used here and not offered(), so an attribute that is present as None gives
      // the text "None", and only a missing attribute gives an empty optional.
      py::object v = attr_or_null(*obj_, name);
      if (!v) return std::nullopt;
      return py::str(v).cast<std::string>();
    });
  }
  // A capability present as None is no integer: int(None) fails, as it should.
  std::optional<int64_t> int_capability(std::string_view name) const override {
    return call([&]() -> std::optional<int64_t> {
      py::object v = attr_or_null(*obj_, name);
      if (!v) return std::nullopt;
      return py_int(v);
    });
  }
  std::optional<bool> flag_capability(std::string_view name) const override {
    return call([&]() -> std::optional<bool> {
      py::object v = attr_or_null(*obj_, name);
      if (!v) return std::nullopt;
      // None is false under Python's truth rules, so a flag present as None answers false, unlike
      // a missing one, which answers nothing.
      return py_truth(v);
    });
  }

  int64_t load_weights(std::span<const float> weights) override {
    return call([&] { return py_int(obj_->attr("load_weights")(vector_of(weights))); });
  }
  int64_t initialize_weights(int64_t seed) override {
    return call([&] { return py_int(obj_->attr("initialize_weights")(seed)); });
  }
  std::vector<float> weights() const override {
    return call([&] { return float_values(obj_->attr("weights")()); });
  }

  void forward(std::span<const float> coords, std::span<float> out) override {
    call([&] {
      std::vector<float> values = float_values(obj_->attr("forward")(coords_of(coords)));
      // The answer goes to a vector of its own first, and `out` is written only once the count
      // matches. A wrong count therefore leaves `out` untouched and cannot write past its end.
      if (values.size() != out.size()) {
        throw ValueError("the engine's forward gave " + std::to_string(values.size()) +
                         " values, expected " + std::to_string(out.size()));
      }
      std::copy(values.begin(), values.end(), out.begin());
    });
  }
  double mse_loss(std::span<const float> coords, std::span<const float> targets) override {
    return call([&] {
      return py_float(obj_->attr("mse_loss")(coords_of(coords), targets_of(targets, coords)));
    });
  }
  double loss_and_gradients(std::span<const float> coords, std::span<const float> targets,
                            std::vector<float>& grads) override {
    return call([&] {
      py::object answer =
          obj_->attr("loss_and_gradients")(coords_of(coords), targets_of(targets, coords));
      // The answer is a pair, loss first and gradients second. The loss is converted before
      // `grads` is assigned, so a loss that is no number leaves the caller's gradients as they
      // were.
      const std::vector<py::object> items = unpack(answer, 2);
      const double loss = py_float(items[0]);
      grads = float_values(items[1]);
      return loss;
    });
  }
  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double learning_rate) override {
    return call([&] {
      return py_float(
          obj_->attr("train_step")(coords_of(coords), targets_of(targets, coords), learning_rate));
    });
  }
  std::optional<double> train_step_streaming(std::span<const float> coords,
                                             std::span<const float> targets, double learning_rate,
                                             bool read_loss) override {
    return call([&] {
      return loss_or_none(obj_->attr("train_step_streaming")(
          coords_of(coords), targets_of(targets, coords), learning_rate, read_loss));
    });
  }
  std::optional<double> train_step_streaming_f16(std::span<const float> coords,
                                                 std::span<const uint32_t> target_words,
                                                 double learning_rate, bool read_loss) override {
    return call([&] {
      // The target words go over as a flat uint32 array. They have no row shape here, unlike the
      // float targets of the other steps, which targets_of lays out beside the coordinates.
      return loss_or_none(obj_->attr("train_step_streaming_f16")(
          coords_of(coords), vector_of(target_words), learning_rate, read_loss));
    });
  }
  int64_t set_loss_weights(std::span<const float> weights) override {
    return call([&] { return py_int(obj_->attr("set_loss_weights")(vector_of(weights))); });
  }
  // The values are read only when there are exactly twelve (the adapter refuses any other
  // count before a value is looked at), and the GPU total is added on the engine's own values,
  // so float32 timings add as float32.
  engine::ProfileAnswer profile_train_step(std::span<const float> coords,
                                           std::span<const float> targets,
                                           double learning_rate) override {
    return call([&] {
      py::object answer = obj_->attr("profile_train_step")(
          coords_of(coords), targets_of(targets, coords), learning_rate);
      // Asks for one more than the expected twelve, so that an answer that is too long shows up as
      // 13 items and is told from a right one.
      const std::vector<py::object> items = items_of(answer, engine::kProfileValues + 1);
      engine::ProfileAnswer out;
      if (items.size() != engine::kProfileValues) {
        // Only the count matters to the adapter here, so NaN stands in for each value: an answer
        // of 5 items gives 5 NaNs, and one of 20 gives 13.
        out.values.assign(items.size(), std::numeric_limits<double>::quiet_NaN());
        return out;
      }
      for (const py::object& v : items) out.values.push_back(py_float(v));
      // The total is items 1 + 2 + 9 + 10, added from left to right with Python's own addition on
      // the unconverted objects.
      py::object total = items[1];
      for (size_t position : {2, 9, 10}) {
        // PyNumber_Add returns a new reference, which is why it is stolen and not borrowed, and
        // null with a Python error set when the addition fails.
        total = py::reinterpret_steal<py::object>(PyNumber_Add(total.ptr(), items[position].ptr()));
        if (!total) throw py::error_already_set();
      }
      out.gpu_total = py_float(total);
      return out;
    });
  }

  int64_t upload_training_pool(std::span<const float> coords,
                               std::span<const float> targets) override {
    return call([&] {
      return py_int(
          obj_->attr("upload_training_pool")(coords_of(coords), targets_of(targets, coords)));
    });
  }
  int64_t append_indexed_training_pool(std::span<const uint32_t> positions,
                                       std::span<const uint32_t> target_words, bool float16,
                                       std::span<const float> time_values, int64_t spatial_size,
                                       int64_t grid_width) override {
    return call([&] {
      // py::bool_ makes the flag a real Python bool. The spans are separate flat arrays, and
      // spatial_size and grid_width pass as plain ints with no check here.
      return py_int(obj_->attr("append_indexed_training_pool")(
          vector_of(positions), vector_of(target_words), py::bool_(float16), vector_of(time_values),
          spatial_size, grid_width));
    });
  }
  int64_t select_training_pool(int64_t index) override {
    return call([&] { return py_int(obj_->attr("select_training_pool")(index)); });
  }
  int64_t update_training_pool_cdf(std::span<const float> cdf) override {
    return call([&] { return py_int(obj_->attr("update_training_pool_cdf")(vector_of(cdf))); });
  }
  int64_t refresh_training_pool_cdf() override {
    return call([&] { return py_int(obj_->attr("refresh_training_pool_cdf")()); });
  }
  void set_training_pool_importance_alpha(double alpha) override {
    call([&] { obj_->attr("set_training_pool_importance_alpha")(alpha); });
  }
  void clear_training_pools() override {
    call([&] { obj_->attr("clear_training_pools")(); });
  }
  double train_step_from_pool(int64_t batch_size, double learning_rate, bool importance) override {
    return call([&] {
      return py_float(
          obj_->attr("train_step_from_pool")(batch_size, learning_rate, py::bool_(importance)));
    });
  }
  void train_step_from_pool_async(int64_t batch_size, double learning_rate,
                                  bool importance) override {
    // The method's return value is dropped, but an exception raised while the call is made still
    // reaches the caller.
    call([&] {
      obj_->attr("train_step_from_pool_async")(batch_size, learning_rate, py::bool_(importance));
    });
  }
  double train_step_from_pool_range(int64_t start, int64_t stride, int64_t batch_size,
                                    double learning_rate) override {
    return call([&] {
      return py_float(
          obj_->attr("train_step_from_pool_range")(start, stride, batch_size, learning_rate));
    });
  }
  void train_step_from_pool_range_async(int64_t start, int64_t stride, int64_t batch_size,
                                        double learning_rate) override {
    call([&] {
      obj_->attr("train_step_from_pool_range_async")(start, stride, batch_size, learning_rate);
    });
  }
  // As many values as the engine gives, up to twelve.
  engine::ProfileAnswer profile_train_step_from_pool(int64_t batch_size, double learning_rate,
                                                     bool importance) override {
    return call([&] {
      py::object answer = obj_->attr("profile_train_step_from_pool")(batch_size, learning_rate,
                                                                     py::bool_(importance));
      engine::ProfileAnswer out;
      // A longer answer is cut to the first twelve and a shorter one is taken as it is. No total
      // is worked out here, so gpu_total keeps its default.
      for (const py::object& v : items_of(answer, engine::kProfileValues)) {
        out.values.push_back(py_float(v));
      }
      return out;
    });
  }

 private:
  GilHeld<> obj_;
};

}  // namespace

// Takes over the caller's reference. Nothing is looked up on the instance here, so a missing
// method shows only when it is first called.
std::unique_ptr<engine::DeviceTrainer> python_trainer(py::object instance) {
  return std::make_unique<PythonTrainer>(std::move(instance));
}

// The way back from python_trainer: gives the wrapped instance itself, or None when the device is
// some other DeviceTrainer. The GIL must be held, as both results take a reference.
py::object python_object_of(const engine::DeviceTrainer& device) {
  if (const auto* p = dynamic_cast<const PythonTrainer*>(&device)) return p->object();
  return py::none();
}

}  // namespace zema::pyb
