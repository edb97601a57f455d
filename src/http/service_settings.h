// Where each service is, and under which registration MoFS is known to it. These are defaults: see
// `HTTPConnection::apply_settings` for the options that take their place.
#pragma once

struct ServiceSettings {
  const char* token_url = "";  // a whole address
  // Scheme and host, without a final "/".
  const char* api_url = "";
  const char* content_url = "";  // empty where the API host takes the content too
  const char* client_id = "";
  const char* client_secret = "";
  const char* scope = "";
};

// Google Drive and Google Cloud Storage.
inline constexpr ServiceSettings GOOGLE_SETTINGS{
    .token_url = "https://www.googleapis.com/oauth2/v4/token",
    .api_url = "https://www.googleapis.com",
    .client_id = "5907361248506-k2vq9zf0pn6xe3rw7uc5tl4gyid8emxo.apps.googleusercontent.com",
    .client_secret = "Rk4-WqTn8HLb_zeud31JC_w7",
};

// The API host only tells an account its own endpoints.
inline constexpr ServiceSettings CLOUD_DRIVE_SETTINGS{
    .token_url = "https://api.amazon.com/auth/o2/token",
    .api_url = "https://drive.amazonaws.com",
    .client_id = "amzn1.application-oa2-client.3c0e7d29b6f14a85e2d09c7b41f63e58",
    .client_secret = "2d8e0b47c19f3a65e7d4082bc6f1a93e05b7d2c48e1f6a09b3d75e2c71ea9b06",
};

// The account's option "host" gives the addresses.
inline constexpr ServiceSettings TIDEWELL_SETTINGS{
    .client_id = "c7a2e05d9b41f8e3a6d0c2b97e15f4a8d3b06e9c2a7f51d84e0b3c69a2d7e1f0",
    .client_secret = "9b04e7d2a1c83f56b0e9d4a27c5f18e36d0a2b94f7c1e85d3a06b29e4c7f1d58",
};

// The host application supplies the access token itself.
inline constexpr ServiceSettings DROPBOX_SETTINGS{
    .api_url = "https://api.dropboxapi.com",
    .content_url = "https://content.dropboxapi.com",
};

inline constexpr ServiceSettings BOX_SETTINGS{
    .token_url = "https://app.box.com/api/oauth2/token",
    .api_url = "https://api.box.com",
    .content_url = "https://upload.box.com",
    .client_id = "v5kq2w9hzx7ca1mr4ufy8ton3gld6bje",
    .client_secret = "hW3kLt9RmYe5NvBq0Jd7GsXa2FcUo4Pi",
};

inline constexpr ServiceSettings ONEDRIVE_SETTINGS{
    .token_url = "https://login.live.com/oauth20_token.srf",
    .api_url = "https://api.onedrive.com",
    .client_id = "40B7E2C95A1D3F68",
    .client_secret = "Tq7RnwXe2JpuKv0LsHz8YdWm3CfNa5ki",
};

inline constexpr ServiceSettings ONEDRIVE_BUSINESS_SETTINGS{
    .token_url = "https://login.microsoftonline.com/common/oauth2/token",
    .client_id = "d7e2b105-4c8a-4f63-8e0d-a16c9f25b74e",
};

inline constexpr ServiceSettings SHAREPOINT_SETTINGS{
    .token_url = ONEDRIVE_BUSINESS_SETTINGS.token_url,
    .client_id = "3f0a6c27-9e5b-4d18-a2c7-5b90e4f3d816",
};

inline constexpr ServiceSettings HUBIC_SETTINGS{
    .token_url = "https://api.hubic.com/oauth/token/",
    .api_url = "https://api.hubic.com",
    .client_id = "api_hubic_Wm2NqRb8TkXv5LpZc0YhGd3JsFe7UaQo",
    .client_secret = "Lr4TgHk8QzNw2XmVb6JyCe0PsAd7FuKi3RoWn5GtYh1MqBx9EvSc6DjLp2ZaOk8U",
    .scope = "zfvmm.x,ynqasdc.t,idrMydWxyjl.n,vuulqvnwzfy.e,dpheowsp.o,argpu.udq",
};

// The account is authorised at the API host (or at "tokenUrl"), whose reply names the host for
// everything else. Only very large files go to the content host, which has the S3 interface.
inline constexpr ServiceSettings B2_SETTINGS{
    .api_url = "https://api.backblazeb2.com",
    .content_url = "https://s3.us-east-005.backblazeb2.com",
};

inline constexpr ServiceSettings S3_SETTINGS{
    .api_url = "https://s3.amazonaws.com",
};

// Found in the address of an identity service, these select its way of signing in.
inline constexpr char HUBIC_DOMAIN[] = "hubic.com";
inline constexpr char RACKSPACE_DOMAIN[] = "rackspacecloud.com";
