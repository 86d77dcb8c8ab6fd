// The base-content plug-in "vanilla": asks its host to load the plug-in's
// content folder ("client_assets" on the client, "assets" on the server) and
// registers the flame widget kind on the client.
#include "engine/logger.h"
#include "engine/plugins.h"
#include "plugins/vanilla/flame.h"

static bool _plain_init(plugin_context_t *ctx)
{
    ctx->log(ctx, LOG_DEBUG, "Plugin initialized.");
    return true;
}

static bool _plain_start(plugin_context_t *ctx, client_api_t *client)
{
    if (client) {
        if (flame_widget_register(ctx))
            ctx->log(ctx, LOG_DEBUG, "Registered the flame widget");
        else
            ctx->log(ctx, LOG_ERROR, "Failed to register the flame widget");
        if (!ctx->assets.folder_register(ctx, "client_assets"))
            ctx->log(ctx, LOG_ERROR, "Failed to load vanilla client assets");
    } else {
        if (ctx->assets.folder_register(ctx, nullptr))
            ctx->log(ctx, LOG_DEBUG, "Loaded vanilla assets");
        else
            ctx->log(ctx, LOG_ERROR, "Failed to load vanilla assets");
    }
    ctx->log(ctx, LOG_DEBUG, "Plugin started.");
    return true;
}

static void _plain_stop(plugin_context_t *ctx)
{
    ctx->log(ctx, LOG_DEBUG, "Plugin stopped.");
}

static void _plain_shutdown(plugin_context_t *ctx)
{
    ctx->log(ctx, LOG_DEBUG, "Shutting down plugin...");
}

static const plugin_info_t _maplorn_plugin_info = {
    PLUGIN_ABI, 0, PLUGIN_CONTEXT_SIZE, "vanilla", 1, 2, PLUGIN_HOST_BOTH, 0,
    _plain_init, _plain_start, _plain_stop, _plain_shutdown,
};

extern "C" __attribute__((visibility("default"))) const plugin_info_t *maplorn_plugin_entry(void)
{
    return &_maplorn_plugin_info;
}
