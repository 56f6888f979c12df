'use strict';
'require view';
'require uci';

// The service serves its own page on the router's address and never inside a frame: this view
// links to it on the address the browser already uses for LuCI.
return view.extend({
	load: function() {
		return uci.load('lumeta-openclash').catch(function() { return null; });
	},

	render: function() {
		var port = uci.get('lumeta-openclash', 'main', 'port') || '8089';
		var host = window.location.hostname;
		if (host.indexOf(':') >= 0)
			host = '[' + host + ']';
		var url = 'http://' + host + ':' + port + '/';

		return E('div', { 'class': 'cbi-map' }, [
			E('h2', {}, 'Lumeta'),
			E('div', { 'class': 'cbi-map-descr' }, '岚桥在自己的页面中管理路由器的代理服务。'),
			E('div', { 'class': 'cbi-section' }, [
				E('p', {}, E('a', { 'href': url, 'target': '_blank', 'rel': 'noopener noreferrer' }, url)),
				E('button', {
					'class': 'cbi-button cbi-button-action',
					'click': function() { window.open(url, '_blank', 'noopener'); }
				}, '打开岚桥页面')
			])
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
