#pragma once
// Device-file access of the SCSI generic driver: open, ioctl and close of one device file
// (QLX_ioctl), and the SG_IO request with its error category (QLX_sg_io). Failure texts go
// into the detail message.
//
// Every device call goes through the test programs' device seam (testprog::DeviceOps), whose
// default is the real system calls; tests put an emulator behind it.
#include <scsi/sg.h>

#include <string>

#include "inventory/classlib.h"
#include "testprog/device_fd.h"
#include "testprog/scsi.h"

namespace qlx::inventory {

// The device calls of every QLX_ioctl from now on (null: the real system calls).
void set_device_ops(testprog::DeviceOps* ops);

class QLX_ioctl : public virtual QLX_detail_message {
 public:
  QLX_ioctl() = default;
  ~QLX_ioctl() override;
  QLX_ioctl(const QLX_ioctl&) = delete;
  QLX_ioctl& operator=(const QLX_ioctl&) = delete;

  // Closes a descriptor still open, opens the path with both flag sets; 0, or -1.
  int Open(const std::string& path, int flags, int more_flags);
  // ioctl on the descriptor; 0, or -1. The requests are those of the device seam: SG_IO,
  // SG_GET_SCSI_ID, SCSI_IOCTL_GET_IDLUN (two ints) and SCSI_IOCTL_GET_BUS_NUMBER; any other
  // request, or a null argument, fails (ENOTTY, EFAULT) without reaching the device.
  int IoControl(unsigned long request, void* arg);
  // close's result, or the negative descriptor when nothing was open.
  int Close();

  int fd() const { return fd_.get(); }

 private:
  testprog::DeviceFd fd_;  // closed through the seam that opened it
};

class QLX_sg_io : public QLX_ioctl, public virtual QLX_detail_message {
 public:
  QLX_sg_io() = default;
  ~QLX_sg_io() override = default;

  // Completes the request (sense buffer, interface id, direction from device, time-out
  // 5000 ms) and issues SG_IO; 0 for a clean or recovered result, else -1.
  int Request(sg_io_hdr_t* hdr);
  // The error category of the published sg3_utils library: 0 clean, 1 media changed,
  // 2 reset, 3 time out, 4 recovered, 98 sense, 99 other.
  static int sg_err_category(int scsi_status, int host_status, int driver_status,
                             const unsigned char* sense, int sense_len);
};

}  // namespace qlx::inventory
