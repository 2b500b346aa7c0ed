// Where pictures come from: a folder's files and the drawn scenes, and the size a given
// picture is stored at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "camera_fixture.h"
#include "scenes.h"

namespace camsim::camera {
namespace {

TEST(Scenes, FolderPicturesInNameOrderAndUnreadableOnesNamed) {
  const auto dir = std::filesystem::temp_directory_path() / ("camsim_scenes_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(WriteFileBytes((dir / "b.ppm").string(), FormatPpm(DrawnScene(1, 320, 240))));
  ASSERT_TRUE(WriteFileBytes((dir / "a.ppm").string(), FormatPpm(DrawnScene(2, 100, 60))));
  ASSERT_TRUE(WriteFileBytes((dir / "c.txt").string(), {'h', 'i'}));
  std::vector<std::string> skipped;
  // No converter: only the PPM files are read.
  const std::vector<RgbImage> pictures = FolderPictures(dir.string(), "", skipped);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(pictures.size(), 2U);
  EXPECT_EQ(pictures[0].width, 100);
  EXPECT_EQ(pictures[1].width, 320);
  ASSERT_EQ(skipped.size(), 1U);
  EXPECT_NE(skipped[0].find("c.txt"), std::string::npos);

  // A picture of a stored size keeps it; any other is stored as VGA.
  auto model = test::MakeCamera(0);
  ASSERT_EQ(model->Store(pictures[1]), CameraModel::StoreResult::Stored);
  ASSERT_EQ(model->Store(pictures[0]), CameraModel::StoreResult::Stored);
  EXPECT_EQ(model->Picture(0)->information, StillInformationByte(StillSize::Qvga, 2, BlockLayout::Yuv420));
  EXPECT_EQ(model->Picture(0)->source.rgb, pictures[1].rgb);
  EXPECT_EQ(model->Picture(1)->size, StillSize::Vga);
  EXPECT_EQ(model->Picture(1)->source.width, 640);
  EXPECT_EQ(model->Store(RgbImage{}), CameraModel::StoreResult::Failed);
  EXPECT_EQ(model->Count(), 2);
}

TEST(Scenes, DrawnScenesDifferAndStandInForImageMagick) {
  EXPECT_NE(DrawnScene(0, 64, 48).rgb, DrawnScene(1, 64, 48).rgb);
  const SceneSource scenes = BuiltinScenes("");
  const RgbImage scene = scenes(5, 64, 48);
  ASSERT_TRUE(scene.Valid());
  EXPECT_EQ(scene.rgb, DrawnScene(1, 64, 48).rgb);  // the fifth of four built-in pictures is the second
}

}  // namespace
}  // namespace camsim::camera

namespace camsim::camera {
namespace {

// A prepared shot is filed as it is; the scene is made once per picture, and a flag changed
// in between still reaches the picture.
TEST(ShutterAhead, PreparedShotIsFiledWithoutEncodingAgain) {
  int scenesMade = 0;
  CameraModel::Options options;
  options.scenes = [&](int n, int width, int height) {
    ++scenesMade;
    return DrawnScene(n, width, height);
  };
  options.shotSizes = {StillSize::Qvga};
  options.limit = 2;
  CameraModel model(options);
  model.PrepareShot();
  model.PrepareShot();
  EXPECT_EQ(scenesMade, 1);
  model.SetMirror(true);
  EXPECT_EQ(model.Shoot(), CameraModel::StoreResult::Stored);
  EXPECT_EQ(scenesMade, 1);
  EXPECT_EQ(model.Picture(0)->source.rgb, DrawnScene(0, 320, 240).rgb);
  EXPECT_TRUE(model.Picture(0)->mirror);
  EXPECT_EQ(model.Shoot(), CameraModel::StoreResult::Stored);  // nothing prepared: made now
  EXPECT_EQ(scenesMade, 2);
  EXPECT_EQ(model.Picture(1)->source.rgb, DrawnScene(1, 320, 240).rgb);
  model.PrepareShot();
  EXPECT_EQ(model.Shoot(), CameraModel::StoreResult::Full);
  EXPECT_EQ(model.Count(), 2);
}

}  // namespace
}  // namespace camsim::camera
