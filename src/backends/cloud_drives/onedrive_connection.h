// Personal OneDrive, OneDrive for Business and the document libraries of SharePoint sites.
//
// One account reaches several drives, so an entry's id is the item's id, "|" and its drive's id.
// An id without a drive lies in the account's own, which is addressed as "/drive". Nothing moves
// from one drive to another.
//
// `api_base` is written during set-up only. `own_drive_mutex_` guards `own_drive_` and is a leaf
// lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/json_reply.h"
#include "core/lrucache.h"
#include "http/http_connection.h"

class RevisionsListing;

class OneDriveConnection : public HTTPConnection {
 public:
  OneDriveConnection();

  void check_options(const Options& given) const override;

  void finish_setup() override;

  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& entries) override;
  ConnectionResult download(const std::string& path, const std::string& key, char* buffer,
                            int64_t offset, int64_t length, int64_t file_size,
                            int32_t* got) override;
  ConnectionResult mkdir(const std::string& name, const std::string& parent,
                         int64_t mtime) override;
  ConnectionResult upload(const std::string& path, const std::string& id,
                          const std::string& parent_id, std::shared_ptr<CacheFD> file,
                          CancelFlag* cancel) override;
  ConnectionResult rename(const std::string& from, const std::string& id,
                          const std::string& from_parent, const std::string& to,
                          const std::string& to_parent, bool isdir) override;
  ConnectionResult unlink(const std::string& path, const std::string& id, bool isdir) override;
  Usage usage() override;

  bool is_list_changes_supported() override { return true; }
  using Connection::list_changes;
  // One page of the changes since `token`, which it advances. One page is not the whole job, so
  // the result is never SUCCESS.
  ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* token);

  uint64_t cache_max_filesize() override { return cache_max_size(); }

  int valid_rename_name(const std::string& name) override;
  std::string valid_upload_name(const std::string& name) override;
  std::string valid_mkdir_name(const std::string& name) override { return valid_upload_name(name); }
  std::string folded_name(const std::string& name) override;

  bool in_revisions_view(const std::string& path) override;
  bool can_move(const std::string& id, const std::string& folder_id) override;

 private:
  static constexpr char ROOT_ITEM[] = "root";
  static constexpr char DOWNLOAD_ADDRESS[] = "@content.downloadUrl";
  static constexpr size_t REFUSED_ADDRESSES_KEPT = 256;

  struct ItemId {
    std::string item;
    std::string drive;

    std::string text() const { return item + "|" + drive; }
    bool operator==(const ItemId&) const = default;
  };

  struct UploadTarget {
    std::string name;
    std::string content_url;  // for a single request
    std::string session_url;  // opens a session
  };
  struct OneDriveUploadHandle {
    std::string upload_url;
    int64_t position = 0;  // the bytes that the service has accepted
  };
  enum ResumableUploadStatus { UPLOAD_IN_PROGRESS = 1, UPLOAD_COMPLETE = 2, UPLOAD_FAILED = 3 };

  // --- Items (onedrive_connection.cpp) ---

  ItemId split_id(const std::string& id) const;
  // The same, but the empty id is the volume's root.
  ItemId split_folder_id(const std::string& id);
  std::string extract_id(const std::string& id) const { return split_id(id).item; }
  // Whether this is the root of a SharePoint account, where nothing can be stored.
  bool is_list_of_libraries(const ItemId& folder) const;
  std::string drive_url(const std::string& drive) const;
  std::string item_url(const ItemId& id) const;
  ConnectionResult learn_own_drive();
  // Nothing when one of them is the account's own, whose id is not known yet.
  std::optional<bool> is_same_drive(const std::string& a, const std::string& b);

  // Nothing for a record that can't be read.
  static std::optional<RepoObject> ro_from_json(const Json& item);
  std::optional<RepoObject> ro_from_drive_json(const Json& drive);
  static std::optional<RepoObject> ro_from_version_json(const Json& version,
                                                        const std::string& path,
                                                        const ItemId& file);

  HTTPConnectionResponse fetch_own_drive();

  // The address of an item's content expires, so the item's id travels behind it.
  static std::string download_key(const std::string& address, const std::string& id);
  bool is_address(const std::string& key) const;
  ConnectionResult download_request(const std::string& path, const std::string& key,
                                    HTTPConnectionRequest& request) override;
  ConnectionResult get_content_url(const std::string& id, std::string& url);

  // --- Listings (onedrive_connection_list.cpp) ---

  // Reads `page`, the reply to `request`, and the pages that follow it.
  ConnectionResult read_pages(HTTPConnectionRequest request, HTTPConnectionResponse page,
                              const RecordReader& read, std::vector<RepoObject>& entries);
  ConnectionResult list_children(const std::string& id, const RevisionsListing& view,
                                 std::vector<RepoObject>& entries);
  ConnectionResult listRevisions(const std::string& path, const std::string& id,
                                 std::vector<RepoObject>& entries);
  ConnectionResult listdir_sharepoint(const std::string& path, std::vector<RepoObject>& entries);
  ConnectionResult list_sub_sites(std::vector<RepoObject>& entries);
  RecordReader library_reader(const std::string& name_prefix);

  // --- Uploads (onedrive_connection_upload.cpp) ---

  UploadTarget upload_target(const ItemId& folder, const std::string& path, const std::string& id);
  ConnectionResult upload_at_once(const UploadTarget& target, const UploadSource& source);
  ConnectionResult upload_in_session(const UploadTarget& target, const UploadSource& source);
  ConnectionResult start_chunked_upload(const UploadTarget& target, OneDriveUploadHandle& handle);
  // The result is the stored item, or the reason for a failure.
  std::pair<ResumableUploadStatus, ConnectionResult> upload_chunk(OneDriveUploadHandle& handle,
                                                                  const UploadSource& source);
  void cancel_chunked_upload(const OneDriveUploadHandle& handle);

  static constexpr char LEGACY_OWN_DRIVE[] = "_";

  std::string api_base;
  const std::string drive_id;  // stands for the account's own drive

  std::mutex own_drive_mutex_;
  std::optional<std::string> own_drive_;  // its real id, once the service has been asked

  LRUCache<std::string, bool> refused_addresses_{REFUSED_ADDRESSES_KEPT};
};
