"""The inference application through the flat interface of libzolvex.so,
driven from Python through ctypes on the playback camera: its camera list,
a whole calibration point by point to the calibrated state, the gaze point
and processed frame after it, and a reset.

Run by ctest with ZV_LIB (the library), ZV_RESOURCES (the resource folder)
and ZV_CAMERA_BACKEND=playback:<folder of 640 x 480 frames of a face>."""

import ctypes
import os
import time
import unittest
from ctypes import POINTER, byref, c_bool, c_char_p, c_double, c_int, c_int32, c_size_t, c_uint8, c_uint32, c_void_p

from scene_frames import bind, ZvIntrinsics

SUCCESS, INVALID_ARGUMENT, SIZE_MISMATCH, FAILURE, OUT_OF_BOUNDS = 0, 3, 4, 6, 9
BGR = 0
WIDTH, HEIGHT = 640, 480
TIMEOUT_S = 60


class ZvRange(ctypes.Structure):
    _fields_ = [("min", c_double), ("max", c_double)]


class ZvBoundingBox(ctypes.Structure):
    _fields_ = [(name, c_double) for name in ("x", "y", "width", "height")]


class ZvPoint2i(ctypes.Structure):
    _fields_ = [("x", c_int32), ("y", c_int32)]


class ZvPoint2d(ctypes.Structure):
    _fields_ = [("x", c_double), ("y", c_double)]


class ZvExtrinsics(ctypes.Structure):
    _fields_ = [("rotation", ctypes.c_float * 9), ("translation", ctypes.c_float * 3),
                ("display_width", c_double), ("display_height", c_double)]


class ZvStreamConfiguration(ctypes.Structure):
    _fields_ = [("width", c_uint32), ("height", c_uint32), ("fps", c_uint32), ("format", c_int)]


class ZvCameraConfig(ctypes.Structure):
    _fields_ = [("camera_index", c_uint32), ("intrinsics", ZvIntrinsics), ("extrinsics", ZvExtrinsics),
                ("stream", ZvStreamConfiguration)]


class ZvInputConfig(ctypes.Structure):
    _fields_ = [("roi", ZvBoundingBox), ("distance", ZvRange), ("x_angle", ZvRange), ("y_angle", ZvRange)]


class ZvUserStatus(ctypes.Structure):
    _fields_ = [("present", c_uint8), ("engaged", c_uint8)]


class ZvCalibrationConfig(ctypes.Structure):
    _fields_ = [("cluster_radius_threshold_cm", ZvRange),
                ("bin_center_to_cluster_center_distance_threshold_cm", ZvRange),
                ("max_blink_windows_threshold_ms", c_uint32), ("number_of_calibration_points", c_uint32),
                ("number_of_calibration_attempts_per_calibration_point", c_uint32)]


class ZvGazeTargetConfig(ctypes.Structure):
    _fields_ = [("width", c_uint32), ("height", c_uint32)]


class ZvInferenceConfig(ctypes.Structure):
    _fields_ = [("estimator_type", c_uint32), ("estimator_config", c_void_p), ("calibrator_type", c_int),
                ("calibration_config", POINTER(ZvCalibrationConfig)), ("gaze_target", POINTER(ZvGazeTargetConfig))]


def load():
    lib = ctypes.CDLL(os.environ["ZV_LIB"])
    handle, out = c_void_p, POINTER(c_void_p)
    signatures = {
        "zv_create_context": [c_char_p, out],
        "zv_create_output": [handle, handle, c_uint32, out],
        "zv_create_inference_application": [handle, POINTER(ZvInferenceConfig), out],
        "zv_start_inference_application": [handle, POINTER(ZvCameraConfig), POINTER(ZvInputConfig)],
        "zv_stop_inference_application": [handle],
        "zv_get_number_of_cameras": [handle, POINTER(c_int32)],
        "zv_get_camera_name": [handle, c_uint32, c_char_p, c_int32],
        "zv_get_processed_frame": [handle, c_uint32, c_int, c_size_t, c_void_p, POINTER(c_int32), POINTER(c_int32)],
        "zv_get_next_point_to_calibrate": [handle, POINTER(ZvPoint2i)],
        "zv_start_inference_calibration_point": [handle, ZvPoint2i, c_uint32],
        "zv_is_point_calibrated": [handle, ZvPoint2i, POINTER(ZvUserStatus), POINTER(c_bool)],
        "zv_is_estimator_calibrated": [handle, POINTER(c_bool)],
        "zv_reset_calibration": [handle],
        "zv_inference_estimate": [handle, handle, POINTER(ZvUserStatus)],
        "zv_get_screen_gaze_estimation": [handle, handle, POINTER(ZvPoint2i)],
        "zv_get_screen_gaze_estimation_cm": [handle, handle, POINTER(ZvPoint2d)],
        "zv_get_user_status": [handle, POINTER(ZvUserStatus)],
        "zv_set_kalman_filter": [handle, c_double, c_double],
        "zv_release_inference_application": [handle, handle],
    }
    return bind(lib, signatures)


def wait_for(condition):
    limit = time.monotonic() + TIMEOUT_S
    while not condition():
        if time.monotonic() > limit:
            return False
        time.sleep(0.02)
    return True


class InferenceApplication(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load()

    def setUp(self):
        self.ctx = c_void_p()
        self.assertEqual(self.lib.zv_create_context(os.environ["ZV_RESOURCES"].encode(), byref(self.ctx)), SUCCESS)
        # The photograph's estimates are not aimed at the points: every
        # point is taken as it comes.
        self.calibration = ZvCalibrationConfig(ZvRange(1e6, 1e6), ZvRange(1e6, 1e6), 100, 5, 3)
        self.target = ZvGazeTargetConfig(1920, 1080)
        config = ZvInferenceConfig(0x00, None, 0, ctypes.pointer(self.calibration), ctypes.pointer(self.target))
        self.app = c_void_p()
        self.assertEqual(self.lib.zv_create_inference_application(self.ctx, byref(config), byref(self.app)), SUCCESS)

    def tearDown(self):
        self.lib.zv_release_context(self.ctx)

    def start(self):
        camera = ZvCameraConfig()
        camera.intrinsics.camera_matrix[:] = [WIDTH, 0, WIDTH / 2, 0, WIDTH, HEIGHT / 2, 0, 0, 1]
        camera.intrinsics.width, camera.intrinsics.height = WIDTH, HEIGHT
        camera.extrinsics.display_width, camera.extrinsics.display_height = 34.5, 19.4
        camera.stream = ZvStreamConfiguration(WIDTH, HEIGHT, 30, BGR)
        user = ZvInputConfig(ZvBoundingBox(0, 0, WIDTH, HEIGHT), ZvRange(150, 2000), ZvRange(-1.2, 1.2),
                             ZvRange(-1.2, 1.2))
        self.assertEqual(self.lib.zv_start_inference_application(self.app, byref(camera), byref(user)), SUCCESS)

    def estimate(self):
        """The gaze point in pixels of the next frame with a user."""
        out, user = c_void_p(), ZvUserStatus()
        self.assertEqual(self.lib.zv_create_output(self.ctx, None, 1, byref(out)), SUCCESS)
        for _ in range(100):
            if self.lib.zv_inference_estimate(self.app, out, byref(user)) == SUCCESS and user.present:
                point = ZvPoint2i()
                self.assertEqual(self.lib.zv_get_screen_gaze_estimation(self.app, out, byref(point)), SUCCESS)
                return out, (point.x, point.y)
        self.fail("no frame with a user")

    def calibrated(self):
        done = c_bool(False)
        self.assertEqual(self.lib.zv_is_estimator_calibrated(self.app, byref(done)), SUCCESS)
        return done.value

    def test_the_camera_list(self):
        count = c_int32()
        self.assertEqual(self.lib.zv_get_number_of_cameras(self.app, byref(count)), SUCCESS)
        self.assertEqual(count.value, 1)
        self.assertEqual(self.lib.zv_get_camera_name(self.app, 1, ctypes.create_string_buffer(64), 64),
                         INVALID_ARGUMENT)
        name = ctypes.create_string_buffer(256)
        self.assertEqual(self.lib.zv_get_camera_name(self.app, 0, name, 256), SUCCESS)
        length = len(name.value)
        self.assertGreater(length, 0)
        self.assertEqual(self.lib.zv_get_camera_name(self.app, 0, ctypes.create_string_buffer(256), length),
                         SIZE_MISMATCH)
        exact = ctypes.create_string_buffer(length + 1)
        self.assertEqual(self.lib.zv_get_camera_name(self.app, 0, exact, length + 1), SUCCESS)
        self.assertEqual(exact.value, name.value)

    def test_a_whole_calibration_on_the_playback_camera(self):
        width, height = c_int32(), c_int32()
        pixels = ctypes.create_string_buffer(WIDTH * HEIGHT * 3)
        self.assertEqual(self.lib.zv_get_processed_frame(self.app, 0, BGR, len(pixels), pixels, byref(width),
                                                         byref(height)), FAILURE, "no frame processed yet")
        self.start()
        _, before = self.estimate()
        self.assertFalse(self.calibrated())

        points = []
        while True:
            point = ZvPoint2i()
            status = self.lib.zv_get_next_point_to_calibrate(self.app, byref(point))
            if status == OUT_OF_BOUNDS:
                break
            self.assertEqual(status, SUCCESS)
            points.append((point.x, point.y))
            self.assertEqual(self.lib.zv_start_inference_calibration_point(self.app, point, 3), SUCCESS)
            user, done = ZvUserStatus(), c_bool(False)

            def gathered():
                self.assertEqual(self.lib.zv_is_point_calibrated(self.app, point, byref(user), byref(done)), SUCCESS)
                return done.value
            self.assertTrue(wait_for(gathered), "point %s not gathered" % (points[-1],))
            self.assertEqual(user.present, 1)
        self.assertEqual(len(points), 5)
        self.assertEqual(len(set(points)), 5)
        self.assertTrue(wait_for(self.calibrated), "the calibration did not end")

        out, after = self.estimate()
        self.assertNotEqual(after, before, "the calibration moves the gaze point")
        centimetres = ZvPoint2d()
        self.assertEqual(self.lib.zv_get_screen_gaze_estimation_cm(self.app, out, byref(centimetres)), SUCCESS)
        user = ZvUserStatus()
        self.assertEqual(self.lib.zv_get_user_status(self.app, byref(user)), SUCCESS)
        self.assertEqual(self.lib.zv_get_processed_frame(self.app, 0, BGR, len(pixels) - 1, pixels, byref(width),
                                                         byref(height)), INVALID_ARGUMENT, "one byte short")
        self.assertEqual((width.value, height.value), (WIDTH, HEIGHT))
        self.assertEqual(self.lib.zv_get_processed_frame(self.app, 0, BGR, len(pixels), pixels, byref(width),
                                                         byref(height)), SUCCESS)
        self.assertEqual(self.lib.zv_set_kalman_filter(self.app, 0.01, 0.1), SUCCESS)

        self.assertEqual(self.lib.zv_reset_calibration(self.app), SUCCESS)
        self.assertFalse(self.calibrated())
        point = ZvPoint2i()
        self.assertEqual(self.lib.zv_get_next_point_to_calibrate(self.app, byref(point)), SUCCESS)
        self.assertEqual((point.x, point.y), points[0])
        self.assertEqual(self.lib.zv_stop_inference_application(self.app), SUCCESS)
        self.assertEqual(self.lib.zv_release_inference_application(self.ctx, self.app), SUCCESS)


if __name__ == "__main__":
    unittest.main()
