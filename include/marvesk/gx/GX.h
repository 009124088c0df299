/* The graphics library: texture objects and texture memory, indirect
 * texturing, primitives and geometry state, display lists, ready-made
 * solids, and the calls of the graphics core they rest on. */
#ifndef MARVESK_GX_GX_H
#define MARVESK_GX_GX_H

#include <marvesk/gx/GXEnum.h>
#include <marvesk/gx/GXStruct.h>
#include <marvesk/gx/GXVert.h>
#include <marvesk/mtx/mtx.h>

/* Callers describe a resource in an object first and hand it to the hardware afterwards: an init
   call fills a texture or palette object, setters adjust it, and a load call ties it to a map ID
   or palette name. Loads find their place in texture memory through the installed region
   callbacks. Vertex and pixel state is set before GXBegin, and the vertices follow up to GXEnd.
   Between GXBeginDisplayList and GXEndDisplayList, commands are recorded into a buffer instead. */
MV_EXTERN_C_BEGIN

/* ---- Texture objects, palettes and sizes ------------------------------ */

u32  GXGetTexBufferSize(u16 width, u16 height, u32 format, u8 mipmap, u8 max_lod);

/* Comes before the setters below, which change an object already filled. The object keeps
   image_ptr, not the pixels, so the image must stay in place while in use. */
void GXInitTexObj(GXTexObj* obj, void* image_ptr, u16 width, u16 height, GXTexFmt format,
                  GXTexWrapMode wrap_s, GXTexWrapMode wrap_t, u8 mipmap);
/* tlut_name only names a palette; the palette itself arrives through GXLoadTlut, which has to run
   under the same name before this texture is loaded. */
void GXInitTexObjCI(GXTexObj* obj, void* image_ptr, u16 width, u16 height, GXCITexFmt format,
                    GXTexWrapMode wrap_s, GXTexWrapMode wrap_t, u8 mipmap, u32 tlut_name);
/* Replaces the filter and level-of-detail settings made by the init call, so it has to follow
   GXInitTexObj or GXInitTexObjCI. The narrower setters below change parts of the same group. */
void GXInitTexObjLOD(GXTexObj* obj, GXTexFilter min_filt, GXTexFilter mag_filt, f32 min_lod,
                     f32 max_lod, f32 lod_bias, u8 bias_clamp, u8 do_edge_lod,
                     GXAnisotropy max_aniso);
void GXInitTexObjData(GXTexObj* obj, void* image_ptr);
void GXInitTexObjWrapMode(GXTexObj* obj, GXTexWrapMode sm, GXTexWrapMode tm);
void GXInitTexObjTlut(GXTexObj* obj, u32 tlut_name);
void GXInitTexObjFilter(GXTexObj* obj, GXTexFilter min_filt, GXTexFilter mag_filt);
void GXInitTexObjMaxLOD(GXTexObj* obj, f32 max_lod);
void GXInitTexObjMinLOD(GXTexObj* obj, f32 min_lod);
void GXInitTexObjLODBias(GXTexObj* obj, f32 lod_bias);
void GXInitTexObjBiasClamp(GXTexObj* obj, u8 bias_clamp);
void GXInitTexObjEdgeLOD(GXTexObj* obj, u8 do_edge_lod);
void GXInitTexObjMaxAniso(GXTexObj* obj, GXAnisotropy max_aniso);
void GXInitTexObjUserData(GXTexObj* obj, void* user_data);

void*         GXGetTexObjUserData(const GXTexObj* obj);
void          GXGetTexObjAll(const GXTexObj* obj, void** image_ptr, u16* width, u16* height,
                             GXTexFmt* format, GXTexWrapMode* wrap_s, GXTexWrapMode* wrap_t,
                             u8* mipmap);
void*         GXGetTexObjData(const GXTexObj* obj);
u16           GXGetTexObjWidth(const GXTexObj* obj);
u16           GXGetTexObjHeight(const GXTexObj* obj);
GXTexFmt      GXGetTexObjFmt(const GXTexObj* obj);
GXTexWrapMode GXGetTexObjWrapS(const GXTexObj* obj);
GXTexWrapMode GXGetTexObjWrapT(const GXTexObj* obj);
u8            GXGetTexObjMipMap(const GXTexObj* obj);
void          GXGetTexObjLODAll(const GXTexObj* obj, GXTexFilter* min_filt, GXTexFilter* mag_filt,
                                f32* min_lod, f32* max_lod, f32* lod_bias, u8* bias_clamp,
                                u8* do_edge_lod, GXAnisotropy* max_aniso);
GXTexFilter   GXGetTexObjMinFilt(const GXTexObj* obj);
GXTexFilter   GXGetTexObjMagFilt(const GXTexObj* obj);
f32           GXGetTexObjMinLOD(const GXTexObj* obj);
f32           GXGetTexObjMaxLOD(const GXTexObj* obj);
f32           GXGetTexObjLODBias(const GXTexObj* obj);
u8            GXGetTexObjBiasClamp(const GXTexObj* obj);
u8            GXGetTexObjEdgeLOD(const GXTexObj* obj);
GXAnisotropy  GXGetTexObjMaxAniso(const GXTexObj* obj);
u32           GXGetTexObjTlut(const GXTexObj* obj);

void      GXInitTlutObj(GXTlutObj* tlut_obj, void* lut, GXTlutFmt fmt, u16 n_entries);
void      GXGetTlutObjAll(const GXTlutObj* tlut_obj, void** data, GXTlutFmt* format,
                          u16* numEntries);
void*     GXGetTlutObjData(const GXTlutObj* tlut_obj);
GXTlutFmt GXGetTlutObjFmt(const GXTlutObj* tlut_obj);
u16       GXGetTlutObjNumEntries(const GXTlutObj* tlut_obj);

/* ---- Texture memory: regions, loads, coordinate scale ----------------- */

void GXLoadTexObjPreLoaded(GXTexObj* obj, GXTexRegion* region, GXTexMapID id);
/* Asks the texture region callback where in texture memory the texture is to be cached, then binds
   it as GXLoadTexObjPreLoaded does with a region given by the caller. */
void GXLoadTexObj(GXTexObj* obj, GXTexMapID id);
void GXLoadTlut(GXTlutObj* tlut_obj, u32 tlut_name);
void GXInitTexCacheRegion(GXTexRegion* region, u8 is_32b_mipmap, u32 tmem_even,
                          GXTexCacheSize size_even, u32 tmem_odd, GXTexCacheSize size_odd);
void GXInitTexPreLoadRegion(GXTexRegion* region, u32 tmem_even, u32 size_even, u32 tmem_odd,
                            u32 size_odd);
void GXGetTexRegionAll(const GXTexRegion* region, u8* is_cached, u8* is_32b_mipmap,
                       u32* tmem_even, u32* size_even, u32* tmem_odd, u32* size_odd);
void GXInitTlutRegion(GXTlutRegion* region, u32 tmem_addr, GXTlutSize tlut_size);
void GXGetTlutRegionAll(const GXTlutRegion* region, u32* tmem_addr, GXTlutSize* tlut_size);
void GXInvalidateTexRegion(const GXTexRegion* region);
void GXInvalidateTexAll(void);
void GXPreLoadEntireTexture(GXTexObj* tex_obj, GXTexRegion* region);
GXTexRegionCallback  GXSetTexRegionCallback(GXTexRegionCallback f);
GXTlutRegionCallback GXSetTlutRegionCallback(GXTlutRegionCallback f);
/* Texture coordinates are normally scaled by the size of the bound texture. Manual scaling fixes
   that size to ss by ts until a call with enable 0 hands it back. */
void GXSetTexCoordScaleManually(GXTexCoordID coord, u8 enable, u16 ss, u16 ts);
void GXSetTexCoordCylWrap(GXTexCoordID coord, u8 s_enable, u8 t_enable);
void GXSetTexCoordBias(GXTexCoordID coord, u8 s_enable, u8 t_enable);

/* ---- Indirect texturing ------------------------------------------------ */

void GXSetTevIndirect(GXTevStageID tev_stage, GXIndTexStageID ind_stage, GXIndTexFormat format,
                      GXIndTexBiasSel bias_sel, GXIndTexMtxID matrix_sel, GXIndTexWrap wrap_s,
                      GXIndTexWrap wrap_t, u8 add_prev, u8 utc_lod, GXIndTexAlphaSel alpha_sel);
/* The matrix holds small fractions, and scale_exp is a power of two shared by its entries: an
   entry of 0.5 with scale_exp 3 acts as 0.5 * 8 = 4. */
void GXSetIndTexMtx(GXIndTexMtxID mtx_id, const f32 offset[2][3], s8 scale_exp);
void GXSetIndTexCoordScale(GXIndTexStageID ind_stage, GXIndTexScale scale_s,
                           GXIndTexScale scale_t);
void GXSetIndTexOrder(GXIndTexStageID ind_stage, GXTexCoordID tex_coord, GXTexMapID tex_map);
void GXSetNumIndStages(u8 nIndStages);
void GXSetTevDirect(GXTevStageID tev_stage);
void GXSetTevIndWarp(GXTevStageID tev_stage, GXIndTexStageID ind_stage, u8 signed_offsets,
                     u8 replace_mode, GXIndTexMtxID matrix_sel);
void GXSetTevIndTile(GXTevStageID tev_stage, GXIndTexStageID ind_stage, u16 tilesize_s,
                     u16 tilesize_t, u16 tilespacing_s, u16 tilespacing_t,
                     GXIndTexFormat format, GXIndTexMtxID matrix_sel, GXIndTexBiasSel bias_sel,
                     GXIndTexAlphaSel alpha_sel);
/* Fills three consecutive stages, tev_stage to tev_stage + 2, so the highest usable start is
   GX_TEVSTAGE13. matrix_sel is one of GX_ITM_0 to GX_ITM_2; the S and T variants are derived from
   it. */
void GXSetTevIndBumpST(GXTevStageID tev_stage, GXIndTexStageID ind_stage,
                       GXIndTexMtxID matrix_sel);
void GXSetTevIndBumpXYZ(GXTevStageID tev_stage, GXIndTexStageID ind_stage,
                        GXIndTexMtxID matrix_sel);
void GXSetTevIndRepeat(GXTevStageID tev_stage);

/* ---- Primitives and geometry state ------------------------------------ */

void GXBegin(GXPrimitive type, GXVtxFmt vtxfmt, u16 nverts);
/* The vertices sent since GXBegin must number exactly nverts; the hardware counts them and would
   read the following commands as vertex data if some were missing. */
void GXEnd(void);
/* width counts sixths of a pixel: 6 is one pixel, and 255, the largest u8, is 42.5. */
void GXSetLineWidth(u8 width, GXTexOffset texOffsets);
void GXGetLineWidth(u8* width, GXTexOffset* texOffsets);
void GXSetPointSize(u8 pointSize, GXTexOffset texOffsets);
void GXGetPointSize(u8* pointSize, GXTexOffset* texOffsets);
void GXEnableTexOffsets(GXTexCoordID coord, u8 line_enable, u8 point_enable);
void GXSetCullMode(GXCullMode mode);
void GXGetCullMode(GXCullMode* mode);
void GXSetCoPlanar(u8 enable);

/* ---- Display lists ----------------------------------------------------- */

void GXBeginDisplayList(void* list, u32 size);
/* Returns the byte count to pass to GXCallDisplayList, padded to a multiple of 32, or 0 when the
   list did not fit its buffer. */
u32  GXEndDisplayList(void);
void GXCallDisplayList(const void* list, u32 nbytes);

/* ---- Ready-made solids --------------------------------------------------- */

void GXDrawCylinder(u8 numEdges);
void GXDrawTorus(f32 rc, u8 numc, u8 numt);
void GXDrawSphere(u8 numMajor, u8 numMinor);
void GXDrawCube(void);
void GXDrawDodeca(void);
void GXDrawOctahedron(void);
void GXDrawIcosahedron(void);
void GXDrawSphere1(u8 depth);
/* The table has no length argument, so the caller has to provide enough rows of three floats for
   the chosen depth. */
u32  GXGenNormalTable(u8 depth, f32 table[][3]);

/* ---- The graphics core (vertex set-up, FIFO, transforms, pixel state) -- */

void GXClearVtxDesc(void);
void GXSetVtxDesc(GXAttr attr, GXAttrType type);
/* The list ends at an entry whose attribute is GX_VA_NULL; without it the walk runs on past the
   array. */
void GXSetVtxDescv(const GXVtxDescList* list);
void GXGetVtxDesc(GXAttr attr, GXAttrType* type);
void GXGetVtxDescv(GXVtxDescList* list);
/* frac is the number of fraction bits of an integer component: with GX_S16 and frac 8, a stored
   384 means 384 / 256 = 1.5. It has no effect on GX_F32. */
void GXSetVtxAttrFmt(GXVtxFmt vtxfmt, GXAttr attr, GXCompCnt cnt, GXCompType type, u8 frac);
void GXSetVtxAttrFmtv(GXVtxFmt vtxfmt, const GXVtxAttrFmtList* list);
void GXGetVtxAttrFmt(GXVtxFmt vtxfmt, GXAttr attr, GXCompCnt* cnt, GXCompType* type, u8* frac);
void GXGetVtxAttrFmtv(GXVtxFmt vtxfmt, GXVtxAttrFmtList* list);
void GXInvalidateVtxCache(void);

GXFifoObj* GXGetCPUFifo(void);
void       GXSetCPUFifo(GXFifoObj* fifo);
void       GXSaveCPUFifo(GXFifoObj* fifo);
void       GXResetWriteGatherPipe(void);
void       GXFlush(void);

void GXSetProjection(const Mtx44 mtx, GXProjectionType type);
void GXGetProjectionv(f32* p);
/* id is a matrix-memory row such as GX_PNMTX1 = 3, not a running index, because a 3x4 matrix fills
   three rows. */
void GXLoadPosMtxImm(const Mtx mtx, u32 id);

void GXSetNumChans(u8 nChans);
void GXSetChanCtrl(GXChannelID chan, u8 enable, GXColorSrc amb_src, GXColorSrc mat_src,
                   u32 light_mask, GXDiffuseFn diff_fn, GXAttnFn attn_fn);
void GXSetChanAmbColor(GXChannelID chan, GXColor amb_color);
void GXSetChanMatColor(GXChannelID chan, GXColor mat_color);
void GXSetNumTexGens(u8 nTexGens);
void GXSetNumTevStages(u8 nStages);
void GXSetTevOrder(GXTevStageID stage, GXTexCoordID coord, GXTexMapID map, GXChannelID color);
void GXSetTevOp(GXTevStageID id, GXTevMode mode);
void GXSetBlendMode(GXBlendMode type, GXBlendFactor src_factor, GXBlendFactor dst_factor,
                    GXLogicOp op);
void GXSetZMode(u8 compare_enable, GXCompare func, u8 update_enable);
/* With before_tex nonzero, depth is tested and written before texturing, so a pixel later rejected
   by the alpha test has already updated the depth buffer. */
void GXSetZCompLoc(u8 before_tex);

MV_EXTERN_C_END

#endif
