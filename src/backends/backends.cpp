#include "backends/backends.h"

#include <map>

#include "backends/cloud_drives/box_connection.h"
#include "backends/cloud_drives/clouddrive_connection.h"
#include "backends/cloud_drives/dropbox_connection.h"
#include "backends/cloud_drives/gdrive_connection.h"
#include "backends/cloud_drives/onedrive_connection.h"
#include "backends/cloud_drives/tidewell_connection.h"
#include "backends/object_stores/b2_connection.h"
#include "backends/object_stores/gcloud_connection.h"
#include "backends/object_stores/s3_connection.h"
#include "backends/object_stores/swift_connection.h"
#include "backends/servers/ftp_connection.h"
#include "backends/servers/ssh_connection.h"
#include "backends/servers/webdav_connection.h"

namespace {

using Maker = std::unique_ptr<Connection> (*)();

template <typename Backend>
std::unique_ptr<Connection> make() {
  return std::make_unique<Backend>();
}

const std::map<std::string_view, Maker> BACKENDS = {
    // Servers
    {"sftp", make<SSHConnection>},
    {"webdav", make<WebDAVConnection>},
    {"ftp", make<FTPConnection>},

    // Object stores
    {"cloudfiles", make<SwiftConnection>},
    {"gcloud", make<GCloudConnection>},
    {"hubic", make<SwiftConnection>},
    {"swift", make<SwiftConnection>},
    {"s3", make<S3Connection>},
    {"b2", make<B2Connection>},

    // Cloud drives
    {"box", make<BoxConnection>},
    {"clouddrive", make<CloudDriveConnection>},
    {"dropbox", make<DropboxConnection>},
    {"gdrive", make<GDriveConnection>},
    {"onedrive", make<OneDriveConnection>},
    {"onedrivebusiness", make<OneDriveConnection>},
    {"sharepoint", make<OneDriveConnection>},
    {"tidewell", make<TidewellConnection>},
};

}  // namespace

std::unique_ptr<Connection> make_connection(std::string_view type) {
  const auto found = BACKENDS.find(type);
  return found == BACKENDS.end() ? nullptr : found->second();
}
