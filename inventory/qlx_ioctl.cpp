/*
 * Sends SCSI generic requests to one device file and reduces their outcome to 0 or -1. Open must
 * succeed before IoControl or Request; Request fills in the header, goes through IoControl and
 * then judges the three status fields and the sense data. The device calls come from one file-wide
 * pointer that all objects share.
 */
#include "inventory/qlx_ioctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qlx::inventory {

namespace {

testprog::DeviceOps* g_device_ops = nullptr;

testprog::DeviceOps& device_ops() {
  return g_device_ops ? *g_device_ops : testprog::system_device_ops();
}

// One request of the seam on an open descriptor, like ioctl(2).
int device_ioctl(int fd, unsigned long request, void* arg) {
  // Sets errno as the system call would, so IoControl reports a refused request and a device
  // failure in the same way.
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  testprog::DeviceOps& ops = device_ops();
  switch (request) {
    case SG_IO:
      return ops.sg_io(fd, static_cast<sg_io_hdr_t*>(arg));
    case SG_GET_SCSI_ID:
      return ops.get_scsi_id(fd, static_cast<sg_scsi_id*>(arg));
    case testprog::kScsiIoctlGetIdlun:
      return ops.get_idlun(fd, static_cast<int*>(arg));
    case testprog::kScsiIoctlGetBusNumber:
      return ops.get_bus_number(fd, static_cast<int*>(arg));
    default:
      errno = ENOTTY;
      return -1;
  }
}

}  // namespace

void set_device_ops(testprog::DeviceOps* ops) { g_device_ops = ops; }

QLX_ioctl::~QLX_ioctl() = default;  // the descriptor closes through its seam

int QLX_ioctl::Open(const std::string& path, int flags, int more_flags) {
  Close();
  testprog::DeviceOps& ops = device_ops();
  const int fd = ops.open(path, flags | more_flags);
  if (fd < 0) {
    // Saved at once, because later calls may change errno.
    int err = errno;
    print_msg("open(%s) was failed. Return Code=0x%08x. : %s", path.c_str(), fd,
              std::strerror(err));
    return -1;
  }
  // The descriptor remembers the seam that opened it, while IoControl asks for the current one;
  // change the seam only while no device is open.
  fd_ = testprog::DeviceFd(ops, fd);
  return 0;
}

int QLX_ioctl::IoControl(unsigned long request, void* arg) {
  if (!fd_) {
    print_msg("Device File was not opened.");
    return -1;
  }
  int rc = device_ioctl(fd_.get(), request, arg);
  if (rc < 0) {
    int err = errno;
    print_msg("ioctl() was failed. Return Code=0x%08x. : %s", rc, std::strerror(err));
    return -1;
  }
  return 0;
}

int QLX_ioctl::Close() { return fd_.close(); }

int QLX_sg_io::Request(sg_io_hdr_t* hdr) {
  std::array<unsigned char, 32> sense{};
  hdr->interface_id = 'S';
  hdr->dxfer_direction = SG_DXFER_FROM_DEV;
  hdr->sbp = sense.data();
  hdr->mx_sb_len = sense.size();
  hdr->timeout = 5000;
  int rc = IoControl(SG_IO, hdr);
  hdr->sbp = nullptr;  // the sense buffer lives only for this request
  if (rc != 0) return -1;
  // A successful ioctl only means that the request was carried out; the command's own failure
  // shows in these fields.
  int category = sg_err_category(hdr->status, hdr->host_status, hdr->driver_status, sense.data(),
                                 hdr->sb_len_wr);
  if (category == 0 || category == 4) return 0;
  print_msg("IoControl(SG_IO) was failed. [SG Error Code=0x%08x]", category);
  return -1;
}

namespace {

// The category of a command that ended with sense data.
int sense_category(const unsigned char* sense, int sense_len) {
  // Both formats below read byte 2, so at least three bytes are needed.
  if (!sense || sense_len <= 2) return 98;
  int key = 0, asc = 0;
  // Response code 0x72 has this bit set, 0x70 does not.
  if (sense[0] & 0x2) {  // descriptor format
    key = sense[1] & 0xf;
    asc = sense[2];
  } else {
    key = sense[2] & 0xf;
    // The fixed format keeps this code in byte 12, which is there only from 13 bytes on.
    asc = sense_len >= 13 ? sense[12] : 0;
  }
  if (key == 1) return 4;
  if (key == 6 && asc == 0x28) return 1;
  if (key == 6 && asc == 0x29) return 2;
  return 98;
}

}  // namespace

int QLX_sg_io::sg_err_category(int scsi_status, int host_status, int driver_status,
                               const unsigned char* sense, int sense_len) {
  // Drops bits 0 and 7 before the comparisons.
  scsi_status &= 0x7e;
  if (scsi_status == 0 && host_status == 0 && driver_status == 0) return 0;
  // Driver status 8 announces sense data even when the SCSI status is not a check condition.
  if (scsi_status == 0x02 || scsi_status == 0x22 || (driver_status & 0xf) == 8) {
    return sense_category(sense, sense_len);
  }
  if (host_status == 1 || host_status == 2 || host_status == 3 || (driver_status & 0xf) == 6) {
    return 3;
  }
  return 99;
}

}  // namespace qlx::inventory
