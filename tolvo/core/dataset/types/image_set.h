#pragma once
// Image sets: datasets whose items are images, one item per image file (or per leaf of an image
// tree that the client sends), filled after creation by the image-set builder.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/dataset/dataset_builder.h"
#include "tolvo/core/dataset/dataset_hooks.h"
#include "tolvo/core/model/camera_config.h"
#include "tolvo/core/model/dataset_records.h"

namespace tolvo::core {

// The stored form of an image item; only the type IMAGE is accepted.
class DataItemImage : public DataItem {
  TOLVO_RECORD_CLASS(DataItemImage, DataItem)
  std::string uri() const;
};

// An image item being created: a fresh id, the type IMAGE whatever was given, and a uri that
// must not be empty ("uri is required").
class DataItemImageNew : public DataItemImage {
  TOLVO_RECORD_CLASS(DataItemImageNew, DataItemImage)
};

// The document of an image set; only the type IMAGE_SET and image items are accepted.
class DatasetImageSet : public Dataset {
  TOLVO_RECORD_CLASS(DatasetImageSet, Dataset)
  std::vector<cameras::CameraConfig> camera_configs() const;
};

class DatasetImageSetNew : public DatasetImageSet {
  TOLVO_RECORD_CLASS(DatasetImageSetNew, DatasetImageSet)
};

// The creation options of an image set; keeps undeclared members.
class ImageSetCreateOptions : public DatasetCreateOptions {
  TOLVO_RECORD_CLASS(ImageSetCreateOptions, DatasetCreateOptions)
  bool build_after_creation() const;
  std::optional<DataSource> source() const;
};

// The key of a camera configuration: make, model, body_sn, lens_make, lens_model, lens_sn and the
// focal length rounded half up (truncated after adding 0.5) as a whole decimal number of any
// size, joined by "_!_". Throws std::invalid_argument when a part or the focal length has no
// value, or the focal length is not finite.
std::string camera_config_to_string(const cameras::CameraConfig& config);
// The calibration of the first configuration whose key is `id`; none when there is none.
std::optional<cameras::Calibration> find_calibration_by_id_from_list(
    const std::vector<cameras::CameraConfig>& config_list, const std::string& id);

// Parses the options (null members left out) and sets the state: BUILDING when they ask to
// build after creation, COMPLETE otherwise. Options that do not parse are logged and refuse the
// creation.
PreCreateResult pre_create_image_set(DatasetManager& dm, Dataset& image_set,
                                     const std::optional<DatasetCreateOptions>& options);
// Starts the image set's builder and hands it to the manager.
void post_create_image_set(DatasetManager& dm, const Dataset& image_set,
                           const std::optional<DatasetCreateOptions>& options);
// Lets every image set go (always true) and destroys nothing: its items are deleted by the
// manager after the DELETING mark.
bool pre_delete_image_set(DatasetManager& dm, const Dataset& image_set);

void register_image_set_hooks(DatasetManager& dm);

// Fills an image set from a folder of ".jpg" files (metadata read in batches of 200, one
// ExifTool run per batch) or from an image tree whose leaves are image items. With more than one
// reader in the camera manager's ExifTool settings, up to that many batches are read ahead of
// the worker, side by side, and handed over in folder order; the items are still built on the
// worker when it takes a batch.
class DatasetBuilder_ImageSet : public DatasetBuilder {
 public:
  static constexpr size_t kBatchSize = 200;

  // The leaves of an image tree in depth-first document order, referenced in place. Walks any
  // depth without recursion.
  static void _tree_to_list(const Json& tree, std::vector<const Json*>& image_list);
  // True for a name whose lower-cased extension is ".jpg" (a leading run of dots starts no
  // extension: ".jpg" and "..jpg" have none).
  static bool is_image_name(const std::string& name);

 protected:
  std::unique_ptr<BatchIterator> _item_iter() override;
  std::unique_ptr<BatchIterator> _item_iter_folder();
  std::unique_ptr<BatchIterator> _item_iter_image_tree();

 private:
  friend class DatasetBuilder;  // made by DatasetBuilder::launch
  DatasetBuilder_ImageSet(DatasetManager& dm, std::string ds_id,
                          std::optional<DatasetCreateOptions> options = std::nullopt,
                          bool on_creation = false);

  std::optional<DataSource> _source;  // read from the options once; the tree leaves point into it
};

}  // namespace tolvo::core
